#pragma once

// Where the helper keeps its per-user files. Every location is computed here.

#include <filesystem>

namespace tarvikvx {

// The state folder (not created): on macOS ~/Library/Application Support/TarviKvx; elsewhere
// $XDG_DATA_HOME/TarviKvx (default ~/.local/share/TarviKvx). Relative to the working folder when the
// home folder is unknown.
std::filesystem::path helperStateDir();

// The state folder's "settings.json" and ".first_run".
std::filesystem::path settingsPath();
std::filesystem::path firstRunMarkerPath();

// The log file: on macOS ~/Library/Logs/TarviKvx/helper.log; elsewhere
// $XDG_STATE_HOME/TarviKvx/helper.log (default ~/.local/state/TarviKvx/helper.log). Relative to the
// working folder when the home folder is unknown.
std::filesystem::path logFilePath();

} // namespace tarvikvx
