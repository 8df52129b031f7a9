/*
 * Maps the running build and its surroundings to one installer kind, and maps each kind to an
 * installer file name, an auto-install rule and the program to start once it is installed. The
 * decision is split into a pure function over KindInputs and a collector that fills those inputs
 * from the process. The decision can therefore be run with chosen inputs, apart from the running
 * process.
 */
#include "update/kinds.hpp"

#include <cstdlib>
#include <system_error>

#include "build_settings.hpp"
#include "core/config.hpp"
#include "core/paths.hpp"

namespace tarvikvx::update {

std::string_view updateInstallerName(std::string_view kind) noexcept
{
    // Both Windows kinds share one file name; the architecture appears only in the kind.
    if (kind == kKindWindowsX64Msi || kind == kKindWindowsX86Msi)
        return "pkg.msi";
    if (kind == kKindMacPkg)
        return "pkg.pkg";
    if (kind == kKindDeb)
        return "pkg.deb";
    if (kind == kKindRpm)
        return "pkg.rpm";
    if (kind == kKindAppImage)
        return "pkg.appimage";
    return {};
}

bool shouldAutoInstall(std::string_view kind) noexcept
{
    return kind == kKindWindowsX64Msi || kind == kKindWindowsX86Msi || kind == kKindAppImage;
}

// Order matters here. macOS wins on any architecture, and any Linux build that is not x86-64 is
// manual even when it runs inside an AppImage. The DEB test comes before the AppImage test.
std::string chooseArtifactKind(const KindInputs& in)
{
    if (in.macOS)
        return std::string(kKindMacPkg);
    if (!in.x86_64)
        return std::string(kKindManual);
    // An unknown real path (empty) or an unset package location skips the DEB kind.
    if (!in.executableRealPath.empty() && !in.debExecutable.empty()) {
        // The setting may itself pass through links (merged /usr layouts); compare real paths.
        std::error_code ec;
        std::filesystem::path deb = std::filesystem::weakly_canonical(in.debExecutable, ec);
        // If the setting cannot be resolved, its text is only normalized, with "." and ".." parts
        // removed, so an exact match is still possible.
        if (ec)
            deb = in.debExecutable.lexically_normal();
        if (in.executableRealPath == deb)
            return std::string(kKindDeb);
    }
    if (!in.appImage.empty())
        return std::string(kKindAppImage);
    return std::string(kKindManual);
}

std::string updateArtifactKind()
{
    KindInputs in;
#ifdef __APPLE__
    in.macOS = true;
#endif
#if defined(__x86_64__) || defined(_M_X64)
    in.x86_64 = true;
#endif
    if (const platform::Result<std::filesystem::path> self = executablePath()) {
        std::error_code ec;
        const std::filesystem::path real = std::filesystem::canonical(*self, ec);
        // If canonical fails, the real path stays empty, which rules out the DEB kind.
        if (!ec)
            in.executableRealPath = real;
    }
    in.debExecutable = std::filesystem::path(std::string(build::kDebExecutable));
    in.appImage = runningAppImage().string();
    return chooseArtifactKind(in);
}

std::string systemGetenv(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

std::string updateRelaunchTarget(std::string_view kind, const std::filesystem::path& self, const std::string& appImage)
{
    if (kind == kKindMacPkg)
        return "/Applications/TarviKvxHelper.app/Contents/MacOS/TarviKvxHelper";
    // The Debian package puts the executable at its own place (with /usr/bin/tarvikvx-helper a link
    // to it); the new version is started from there.
    if (kind == kKindDeb)
        return std::string(build::kDebExecutable);
    if (kind == kKindRpm)
        return "/usr/local/bin/tarvikvx-helper";
    // An AppImage kind without a known AppImage falls back to the running executable, as do the
    // manual and Windows kinds.
    if (kind == kKindAppImage && !appImage.empty())
        return appImage;
    return self.string();
}

std::string updateManifestURL(const Getenv& getenv)
{
    if (std::string url = getenv("TARVIKVX_UPDATE_MANIFEST_URL"); !url.empty())
        return url;
    return std::string(build::kUpdateBaseUrl) + "/tarvikvxartifacts/latest.json";
}

} // namespace tarvikvx::update
