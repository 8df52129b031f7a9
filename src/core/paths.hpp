#pragma once

// Where the helper keeps its per-user files. Every location is computed here.

#include <filesystem>
#include <functional>
#include <string>

#include "platform/error.hpp"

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

// ---- the running program and the file-manager entries ----

// The path the running executable was started from, made absolute against the initial working folder
// (a leading "./" dropped). On Linux the file the kernel opened, so links are resolved.
platform::Result<std::filesystem::path> executablePath();

// The file a user deletes to remove the helper: the AppImage (runningAppImage) when the helper runs
// from one (its executable then lies in a mount that outlives the file), else the executable.
platform::Result<std::filesystem::path> helperProgramPath();

// What tells whether this process runs from an AppImage.
struct AppImageInputs {
    std::string appImage;             // $APPIMAGE: the image file, set by the AppImage runtime
    std::string appDir;               // $APPDIR: where the runtime mounted the image
    std::filesystem::path executable; // the running executable (links resolved)
    // Whether a regular file is at the path (following links).
    std::function<bool(const std::filesystem::path&)> isFile;
};

// $APPIMAGE is inherited by every program an AppImage application starts, so on its own it says
// nothing about this process. It is taken only when it is absolute, names an existing file, and the
// running executable lies inside $APPDIR (absolute). Else the reason it is not taken.
platform::Result<std::filesystem::path> trustedAppImage(const AppImageInputs& in);

// The AppImage this process runs from, or empty. A set $APPIMAGE that is not taken is logged once,
// with the reason.
std::filesystem::path runningAppImage();

// Finder: the Services folder (~/Library/Services) holding the Quick Actions, and the Open-With applet
// "Tarvi KVX Helper.app" in the state folder.
std::filesystem::path servicesDir();
std::filesystem::path openWithAppPath();

// The launch agent's definition, ~/Library/LaunchAgents/com.tarvikvx.helper.plist.
std::filesystem::path launchAgentPath();

// $XDG_DATA_HOME (default ~/.local/share) and $XDG_CONFIG_HOME (default ~/.config); relative
// values are ignored, as the XDG rules say.
std::filesystem::path xdgDataHome();
std::filesystem::path xdgConfigHome();

// Linux file-manager entries: desktop entries, the shared-mime-info database with its packages
// folder, Dolphin's service menus, and the user's autostart folder.
std::filesystem::path desktopEntriesDir();
std::filesystem::path mimeDatabaseDir();
std::filesystem::path mimePackagesDir();
std::filesystem::path serviceMenusDir();
std::filesystem::path autostartDir();
// The user's choice of default applications: $XDG_CONFIG_HOME/mimeapps.list.
std::filesystem::path userMimeAppsList();

} // namespace tarvikvx
