#include "core/paths.hpp"

#include <cstdlib>

#include "platform/fs.hpp"

namespace tarvikvx {

std::filesystem::path helperStateDir()
{
    const std::filesystem::path home = platform::fs::homeDir();
#ifdef __APPLE__
    return home / "Library" / "Application Support" / "TarviKvx";
#else
    // The XDG rules ignore a relative XDG_DATA_HOME.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/')
        return std::filesystem::path(data) / "TarviKvx";
    return home / ".local" / "share" / "TarviKvx";
#endif
}

std::filesystem::path settingsPath() { return helperStateDir() / "settings.json"; }
std::filesystem::path firstRunMarkerPath() { return helperStateDir() / ".first_run"; }
std::filesystem::path telemetryStatePath() { return helperStateDir() / "telemetry.json"; }
std::filesystem::path telemetryNoticeMarkerPath() { return helperStateDir() / ".telemetry_notice"; }
std::filesystem::path trayIconDir() { return helperStateDir() / "tray-icons"; }

std::filesystem::path logFilePath()
{
    const std::filesystem::path home = platform::fs::homeDir();
#ifdef __APPLE__
    return home / "Library" / "Logs" / "TarviKvx" / "helper.log";
#else
    // The XDG rules ignore a relative XDG_STATE_HOME.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
        return std::filesystem::path(state) / "TarviKvx" / "helper.log";
    return home / ".local" / "state" / "TarviKvx" / "helper.log";
#endif
}

} // namespace tarvikvx
