#pragma once

// The installer kinds of the update manifest, which of them this build installs, and where each
// installation leaves the program that is started afterwards.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tarvikvx::update {

inline constexpr std::string_view kKindWindowsX64Msi = "windows-x64-msi";
inline constexpr std::string_view kKindWindowsX86Msi = "windows-x86-msi";
inline constexpr std::string_view kKindMacPkg = "macos-pkg";
inline constexpr std::string_view kKindDeb = "linux-amd64-deb";
inline constexpr std::string_view kKindRpm = "linux-x86_64-rpm";
inline constexpr std::string_view kKindAppImage = "linux-x86_64-appimage";
// No installable kind: the user updates from the web site.
inline constexpr std::string_view kKindManual = "manual";

// The installer's file name for a kind ("pkg.msi", "pkg.pkg", ...); empty for an unknown kind.
std::string_view updateInstallerName(std::string_view kind) noexcept;

// The kinds installed as soon as they are downloaded (when automatic updates are on), and for which
// the helper exits before the installation replaces it: the two MSI kinds and the AppImage.
bool shouldAutoInstall(std::string_view kind) noexcept;

// What decides the kind of a running build.
struct KindInputs {
    bool macOS = false;
    bool x86_64 = false;
    std::filesystem::path executableRealPath; // links resolved; empty when unknown
    std::filesystem::path debExecutable;      // where the Debian package installs the executable
    std::string appImage;                     // the AppImage it runs from (runningAppImage), or empty
};

// macOS: "macos-pkg". Linux on x86-64: the DEB kind when the executable really is the one the
// Debian package installed, else the AppImage kind when it runs from an AppImage, else
// "manual" (a build folder or any other copy never installs a package over itself). Anything else:
// "manual".
std::string chooseArtifactKind(const KindInputs& in);

// The kind of this process (updateArtifactKind).
std::string updateArtifactKind();

using Getenv = std::function<std::string(const char* name)>;
// std::getenv with an unset variable as empty text.
std::string systemGetenv(const char* name);

// The program started after an installation of this kind (updateRelaunchTarget). `self` is the
// running executable's absolute path, `appImage` the AppImage it runs from (runningAppImage: never a
// stale $APPIMAGE inherited from another program), or empty.
std::string updateRelaunchTarget(std::string_view kind, const std::filesystem::path& self, const std::string& appImage);

// $TARVIKVX_UPDATE_MANIFEST_URL when set and non-empty, else the update host's latest.json.
std::string updateManifestURL(const Getenv& getenv);

} // namespace tarvikvx::update
