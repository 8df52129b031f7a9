/*
 * Computes every per-user location of the helper from the home folder and the XDG variables, with
 * fixed Library folders on macOS. It also finds the running executable and decides whether the
 * process runs from an AppImage. trustedAppImage holds the decision rules over plain inputs,
 * runningAppImage gathers those inputs from the environment and executablePath, and
 * helperProgramPath prefers its answer over the executable. Nothing here creates folders or caches
 * a result, except that a rejected $APPIMAGE is logged once per process.
 */
#include "core/paths.hpp"

#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "smartlog/logger.hpp"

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
    // A first call with no buffer only stores the needed size in `size`.
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (size == 0 || _NSGetExecutablePath(buf.data(), &size) != 0)
        return fail("cannot find executable path");
    // The reported size can exceed the text, so the string is cut at its first NUL.
    buf.resize(std::strlen(buf.c_str()));
    std::filesystem::path p(buf);
#else
    // /proc/self/exe names the executable file the kernel opened (hard links keep their own name).
    std::string buf(PATH_MAX, '\0');
    // readlink adds no terminating NUL; n is the byte count.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // A result that fills the whole buffer may have been cut short, so it is refused rather than
    // used.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size())
        return fail("cannot find executable path");
    buf.resize(static_cast<std::size_t>(n));
    std::filesystem::path p(buf);
#endif
    if (p.is_absolute())
        return p;
    // Example: "./bin/helper" run from /opt becomes /opt/bin/helper; the working folder is the one
    // current at the time of this call.
    std::string rel = p.string();
    if (rel.starts_with("./"))
        rel.erase(0, 2);
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec)
        return fail(fmt::format("getwd: {}", ec.message()));
    return cwd / rel;
}

namespace {

// Whether `inner` lies inside the folder `outer` (both absolute and normal), compared by whole
// path elements, so "/tmp/.mount_ab" does not contain "/tmp/.mount_abc/x".
bool isInside(const std::filesystem::path& inner, const std::filesystem::path& outer)
{
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        // A folder written as "/a/b/" iterates as "/", "a", "b", ""; the empty last element ends
        // the comparison.
        if (o->empty() && std::next(o) == outer.end())
            break; // a trailing slash of the folder
        if (i == inner.end() || *i != *o)
            return false;
    }
    // The inner path must have at least one element beyond the folder, so a path equal to the
    // folder is not inside it.
    return i != inner.end();
}

std::filesystem::path normalFolder(const std::string& folder)
{
    std::error_code ec;
    // weakly_canonical resolves links in the existing part, so the folder compares with the
    // link-resolved executable path; on an error only the lexical form is used.
    std::filesystem::path p = std::filesystem::weakly_canonical(folder, ec);
    if (ec)
        p = std::filesystem::path(folder).lexically_normal();
    return p;
}

} // namespace

Result<std::filesystem::path> trustedAppImage(const AppImageInputs& in)
{
    // The checks go from text to file system: isFile is consulted only after every path rule has
    // passed.
    if (in.appImage.empty())
        return fail("APPIMAGE is not set");
    const std::filesystem::path image(in.appImage);
    if (!image.is_absolute())
        return fail("APPIMAGE is not an absolute path");
    if (in.appDir.empty() || in.appDir.front() != '/')
        return fail("APPDIR is not set to an absolute path, so this program was not started from the image");
    // A failed executablePath leaves executable empty, which fails here. Example:
    // APPDIR=/tmp/.mount_ab with executable /tmp/.mount_ab/usr/bin/helper passes;
    // /tmp/.mount_abc/helper does not.
    if (in.executable.empty() || !isInside(in.executable.lexically_normal(), normalFolder(in.appDir)))
        return fail("the executable does not lie inside APPDIR=" + in.appDir);
    // An empty isFile counts as no file.
    if (!in.isFile || !in.isFile(image))
        return fail("no such file");
    return image;
}

std::filesystem::path runningAppImage()
{
#ifdef __APPLE__
    return {};
#else
    const char* image = std::getenv("APPIMAGE");
    if (image == nullptr || image[0] == '\0')
        return {};
    AppImageInputs in;
    in.appImage = image;
    if (const char* dir = std::getenv("APPDIR"))
        in.appDir = dir;
    if (const Result<std::filesystem::path> self = executablePath())
        in.executable = *self;
    in.isFile = [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::is_regular_file(p, ec);
    };
    const Result<std::filesystem::path> trusted = trustedAppImage(in);
    if (trusted)
        return *trusted;
    // The once_flag is per process, so only the first rejection's reason is logged; later calls
    // return empty silently.
    static std::once_flag told;
    std::call_once(told, [&] {
        smartlog::logger().Info("startup", "APPIMAGE yok sayıldı",
                                "path=" + in.appImage + " err=" + trusted.error().text());
    });
    return {};
#endif
}

Result<std::filesystem::path> helperProgramPath()
{
    if (std::filesystem::path image = runningAppImage(); !image.empty())
        return image;
    return executablePath();
}

std::filesystem::path servicesDir() { return platform::fs::homeDir() / "Library" / "Services"; }
std::filesystem::path openWithAppPath() { return helperStateDir() / "Tarvi KVX Helper.app"; }
std::filesystem::path launchAgentPath()
{
    return platform::fs::homeDir() / "Library" / "LaunchAgents" / "com.tarvikvx.helper.plist";
}

namespace {
// Only an absolute value counts; unset, empty or relative values give the fallback under the home
// folder. For example, XDG_CONFIG_HOME=config gives ~/.config.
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

std::filesystem::path userMimeAppsList() { return xdgConfigHome() / "mimeapps.list"; }

} // namespace tarvikvx
