/*
 * Builds the macOS Open-With applet for KVX files and swaps it into place. buildOpenWithApp
 * compiles openWithAppScript with osacompile and brands the result with kOpenWithInfoPlist and the
 * helper's icon. It then clears extended attributes and signs the applet ad hoc. All of this
 * happens inside a staging folder that replaceOpenWithApp creates beside the target and StagingDir
 * deletes when the call ends. writeOpenWithApp registers the swapped-in applet with Launch
 * Services, and removeOpenWithApp unregisters and deletes it.
 */
#include "desktop/openwith_app.hpp"

#include <stdlib.h>

#include <cerrno>

#include "desktop/quoting.hpp"
#include "desktop/tools.hpp"
#include "platform/fs.hpp"
#include "ui/desktop.hpp"

namespace tarvikvx::desktop {
namespace {

// Removes the staging folder when the swap is over, whatever its outcome.
class StagingDir {
public:
    explicit StagingDir(std::filesystem::path path) : path_(std::move(path)) {}
    // Removal errors are ignored because the destructor runs on every exit path, including after
    // the applet has been moved out.
    ~StagingDir() { (void)platform::fs::removeTree(path_); }
    // Not copyable, so the folder has a single owner that removes it.
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

platform::Result<std::filesystem::path> makeStagingDir(const std::filesystem::path& parent)
{
    // mkdtemp replaces the trailing X's in place and creates the folder with mode 0700, so pattern
    // ends up holding the real path.
    std::string pattern = (parent / "openwithXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return platform::fail(platform::fs::sysError("mkdtemp", pattern, errno));
    return std::filesystem::path(pattern);
}

} // namespace

// LSHandlerRank Alternate offers the applet in Open With without making it the default.
// LSUIElement keeps it out of the Dock. The executable and icon named "applet" match the files
// that osacompile produces.
const std::string_view kOpenWithInfoPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>CFBundleDocumentTypes</key>\n"
    "\t<array>\n"
    "\t\t<dict>\n"
    "\t\t\t<key>CFBundleTypeName</key>\n"
    "\t\t\t<string>TARVI KVX belgesi</string>\n"
    "\t\t\t<key>CFBundleTypeRole</key>\n"
    "\t\t\t<string>Viewer</string>\n"
    "\t\t\t<key>LSHandlerRank</key>\n"
    "\t\t\t<string>Alternate</string>\n"
    "\t\t\t<key>LSItemContentTypes</key>\n"
    "\t\t\t<array>\n"
    "\t\t\t\t<string>com.tarvikvx.kvx</string>\n"
    "\t\t\t</array>\n"
    "\t\t</dict>\n"
    "\t</array>\n"
    "\t<key>CFBundleExecutable</key>\n"
    "\t<string>applet</string>\n"
    "\t<key>CFBundleIconFile</key>\n"
    "\t<string>applet</string>\n"
    "\t<key>CFBundleIdentifier</key>\n"
    "\t<string>com.tarvikvx.helper.openwith</string>\n"
    "\t<key>CFBundleInfoDictionaryVersion</key>\n"
    "\t<string>6.0</string>\n"
    "\t<key>CFBundleName</key>\n"
    "\t<string>Tarvi KVX Helper</string>\n"
    "\t<key>CFBundlePackageType</key>\n"
    "\t<string>APPL</string>\n"
    "\t<key>CFBundleSignature</key>\n"
    "\t<string>aplt</string>\n"
    "\t<key>LSMinimumSystemVersion</key>\n"
    "\t<string>10.13</string>\n"
    "\t<key>LSUIElement</key>\n"
    "\t<true/>\n"
    "</dict>\n"
    "</plist>\n";

std::array<std::string, 8> openWithAppScript(const std::filesystem::path& bundle)
{
    // The bundle path is shell-quoted here and then wrapped again as an AppleScript string
    // literal.
    const std::string q = shellQuote(bundle.string());
    // The run handler opens the helper when the applet is launched alone. The open handler starts
    // one new background helper per file, and AppleScript's quoted form shell-quotes each path at
    // run time.
    return {
        "on run",
        "do shell script " + ui::AppleScriptString("/usr/bin/open -a " + q),
        "end run",
        "on open theFiles",
        "repeat with theFile in theFiles",
        "do shell script " + ui::AppleScriptString("/usr/bin/open -n -g -a " + q + " --args --shell open ") +
            " & quoted form of POSIX path of theFile",
        "end repeat",
        "end open",
    };
}

platform::Status replaceOpenWithApp(const std::filesystem::path& appPath, const BuildStep& build)
{
    const std::filesystem::path parent = appPath.parent_path();
    TRY(platform::fs::createDirs(parent, 0755));
    // Staging in the same parent keeps the final rename on one file system.
    const StagingDir staging(TRY(makeStagingDir(parent)));
    const std::filesystem::path staged = staging.path() / appPath.filename();
    TRY(build(staged));
    // The old applet is removed only once the new one has been built completely.
    TRY(platform::fs::removeTree(appPath));
    std::error_code ec;
    // The whole bundle moves; the staging folder left behind is removed by StagingDir.
    std::filesystem::rename(staged, appPath, ec);
    if (ec)
        return platform::fail(platform::fs::sysError("rename", staged, ec.value()));
    return platform::ok();
}

platform::Status brandOpenWithApp(const std::filesystem::path& staged, const std::filesystem::path& bundle)
{
    // Overwrites the Info.plist that osacompile produced with the fixed one.
    TRY(platform::fs::writeFile(staged / "Contents" / "Info.plist", kOpenWithInfoPlist, 0644));
    // The icon comes from the helper bundle, and a missing icon fails the build.
    const std::string icon = TRY(platform::fs::readFile(bundle / "Contents" / "Resources" / "AppIcon.icns"));
    TRY(platform::fs::writeFile(staged / "Contents" / "Resources" / "applet.icns", icon, 0644));
    return platform::ok();
}

platform::Status buildOpenWithApp(const platform::process::RunFn& run, const std::filesystem::path& staged,
                                  const std::filesystem::path& bundle)
{
    // Each script line becomes its own -e argument, so osacompile receives the script line by
    // line.
    std::vector<std::string> compile{"-o", staged.string()};
    for (std::string& line : openWithAppScript(bundle)) {
        compile.emplace_back("-e");
        compile.push_back(std::move(line));
    }
    TRY(runMacTool(run, kOsacompileTool, compile));
    TRY(brandOpenWithApp(staged, bundle));
    // Extended attributes are cleared recursively before signing, because codesign refuses bundles
    // that carry such detritus.
    TRY(runMacTool(run, kXattrTool, {"-cr", staged.string()}));
    // Last, so the signature covers the written Info.plist and icon.
    TRY(runMacTool(run, kCodesignTool, {"--force", "--sign", "-", staged.string()}));
    return platform::ok();
}

platform::Status writeOpenWithApp(const platform::process::RunFn& run, const std::filesystem::path& appPath,
                                  const std::filesystem::path& bundle)
{
    TRY(replaceOpenWithApp(appPath,
                           [&](const std::filesystem::path& staged) { return buildOpenWithApp(run, staged, bundle); }));
    // Registration runs only after the swap, so Launch Services sees the finished applet.
    return runMacTool(run, kLsregisterTool, {"-f", appPath.string()});
}

platform::Status removeOpenWithApp(const platform::process::RunFn& run, const std::filesystem::path& appPath)
{
    (void)runMacTool(run, kLsregisterTool, {"-u", appPath.string()});
    return platform::fs::removeTree(appPath);
}

} // namespace tarvikvx::desktop
