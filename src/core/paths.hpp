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

// The usage report's state file "telemetry.json" and its notice marker ".telemetry_notice".
std::filesystem::path telemetryStatePath();
std::filesystem::path telemetryNoticeMarkerPath();

// Where the menu-bar kit keeps the status images as files for a desktop that loads icons by name.
std::filesystem::path trayIconDir();

// The log file: on macOS ~/Library/Logs/TarviKvx/helper.log; elsewhere
// $XDG_STATE_HOME/TarviKvx/helper.log (default ~/.local/state/TarviKvx/helper.log). Relative to the
// working folder when the home folder is unknown.
std::filesystem::path logFilePath();

} // namespace tarvikvx
