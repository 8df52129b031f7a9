#pragma once

// The system tools the file-manager entries run, reached only through these values so the whole logic
// runs (and is tested) where the tools do not exist: macOS tools on Linux, a recording runner in
// tests.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace tarvikvx::desktop {

struct Tools {
    // Runs a program and waits; standard output and error come back together.
    platform::process::RunFn run;
    // Whether a program of this name can be started (a name without a slash is looked up in PATH).
    std::function<bool(std::string_view program)> found;
};

// The system's runner and a PATH look-up.
Tools systemTools();

// True when `program` names an executable file, directly or through PATH.
bool programInPath(std::string_view program);

// Collects the failures of steps that all run; the combined error joins their texts with line feeds.
class ErrorList {
public:
    void add(const platform::Status& status)
    {
        if (!status)
            errors_.push_back(status.error());
    }
    void add(platform::Error error) { errors_.push_back(std::move(error)); }
    bool empty() const noexcept { return errors_.empty(); }
    platform::Status result() const;

private:
    std::vector<platform::Error> errors_;
};

// macOS tools, by absolute path.
inline constexpr std::string_view kPbsTool = "/System/Library/CoreServices/pbs";
inline constexpr std::string_view kLsregisterTool =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";
inline constexpr std::string_view kOsacompileTool = "/usr/bin/osacompile";
inline constexpr std::string_view kXattrTool = "/usr/bin/xattr";
inline constexpr std::string_view kCodesignTool = "/usr/bin/codesign";

// Runs the tool and waits. A run that cannot start or ends with a non-zero status is the error
// "<tool file name>: <run error>: <output, trimmed>".
platform::Status runMacTool(const platform::process::RunFn& run, std::string_view tool,
                            const std::vector<std::string>& arguments);

} // namespace tarvikvx::desktop
