#include "core/paths.hpp"

#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/fs.hpp"

namespace tarvikvx {

using platform::fail;
using platform::Result;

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

Result<std::filesystem::path> executablePath()
{
#ifdef __APPLE__
    // _NSGetExecutablePath reports the path as started, links unresolved.
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (size == 0 || _NSGetExecutablePath(buf.data(), &size) != 0)
        return fail("cannot find executable path");
    buf.resize(std::strlen(buf.c_str()));
    std::filesystem::path p(buf);
#else
    // /proc/self/exe names the executable file the kernel opened (hard links keep their own name).
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size())
        return fail("cannot find executable path");
    buf.resize(static_cast<std::size_t>(n));
    std::filesystem::path p(buf);
#endif
    if (p.is_absolute())
        return p;
    std::string rel = p.string();
    if (rel.starts_with("./"))
        rel.erase(0, 2);
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec)
        return fail(fmt::format("getwd: {}", ec.message()));
    return cwd / rel;
}

Result<std::filesystem::path> helperProgramPath()
{
#ifndef __APPLE__
    if (const char* image = std::getenv("APPIMAGE"); image != nullptr && image[0] == '/')
        return std::filesystem::path(image);
#endif
    return executablePath();
}

std::filesystem::path servicesDir() { return platform::fs::homeDir() / "Library" / "Services"; }
std::filesystem::path openWithAppPath() { return helperStateDir() / "Tarvi KVX Helper.app"; }
std::filesystem::path launchAgentPath()
{
    return platform::fs::homeDir() / "Library" / "LaunchAgents" / "com.tarvikvx.helper.plist";
}

namespace {
std::filesystem::path xdgDir(const char* variable, const char* fallbackUnderHome)
{
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
        return value;
    return platform::fs::homeDir() / fallbackUnderHome;
}
} // namespace

std::filesystem::path xdgDataHome() { return xdgDir("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path xdgConfigHome() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path desktopEntriesDir() { return xdgDataHome() / "applications"; }
std::filesystem::path mimeDatabaseDir() { return xdgDataHome() / "mime"; }
std::filesystem::path mimePackagesDir() { return mimeDatabaseDir() / "packages"; }
// Where KDE Frameworks 5.85 and later (Dolphin of Plasma 5.24 on, and Plasma 6) look.
std::filesystem::path serviceMenusDir() { return xdgDataHome() / "kio" / "servicemenus"; }
std::filesystem::path autostartDir() { return xdgConfigHome() / "autostart"; }

} // namespace tarvikvx
