#pragma once

// The Open-With applet for KVX files: a small AppleScript application in the state folder that starts
// the helper (on its own) or one shell-mode helper per file (Open With, files dropped on it). It is
// compiled, branded and signed in a staging folder and swapped in only when whole.

#include <array>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace tarvikvx::desktop {

// The applet's fixed "Info.plist".
extern const std::string_view kOpenWithInfoPlist;

// The eight lines of the applet's AppleScript.
std::array<std::string, 8> openWithAppScript(const std::filesystem::path& bundle);

using BuildStep = std::function<platform::Status(const std::filesystem::path& staged)>;

// Builds the applet in a fresh "openwith…" folder beside `appPath` and moves it into place only when
// the build succeeded; the staging folder never outlives the call.
platform::Status replaceOpenWithApp(const std::filesystem::path& appPath, const BuildStep& build);

// Compile (osacompile), brand, clear extended attributes (xattr), sign ad hoc (codesign).
platform::Status buildOpenWithApp(const platform::process::RunFn& run, const std::filesystem::path& staged,
                                  const std::filesystem::path& bundle);

// Writes the fixed Info.plist and copies the helper's AppIcon.icns as the applet's icon.
platform::Status brandOpenWithApp(const std::filesystem::path& staged, const std::filesystem::path& bundle);

// Builds and swaps the applet in, then registers it with Launch Services.
platform::Status writeOpenWithApp(const platform::process::RunFn& run, const std::filesystem::path& appPath,
                                  const std::filesystem::path& bundle);

// Unregisters the applet (result ignored) and removes it; a missing applet is fine.
platform::Status removeOpenWithApp(const platform::process::RunFn& run, const std::filesystem::path& appPath);

} // namespace tarvikvx::desktop
