#pragma once

// Starting other programs, always from an argument vector (never through a shell, so no argument is
// ever interpreted). Both operations are plain values so that code using them can be tested with
// substitutes:
//
//   struct Notifier { platform::process::ProcessRunner proc = platform::process::systemRunner(); ... };
//   auto r = proc.run({"osascript", "-e", script});

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace tarvikvx::platform::process {

struct RunResult {
    int exitStatus = 0; // exit status; 128 + signal when the program was killed by one
    std::string output; // standard output and standard error, interleaved as written
};

using RunFn = std::function<Result<RunResult>(const std::vector<std::string>& argv)>;
using StartFn = std::function<Status(const std::vector<std::string>& argv)>;

// Runs argv[0] (looked up in PATH when it has no slash) and waits for it. The error covers only
// failing to start it; a non-zero exit status is a result.
Result<RunResult> runAndWait(const std::vector<std::string>& argv);

// Starts argv[0] in a session of its own without waiting; the child is reaped in the background.
Status startDetached(const std::vector<std::string>& argv);

struct ProcessRunner {
    RunFn run;
    StartFn start;
};

// The real operations.
ProcessRunner systemRunner();

// A status from waitpid as an exit status: the program's own, 128 + signal when a signal ended it,
// -1 otherwise.
int exitStatusOf(int waitStatus);

// Raises this process's soft open-file limit to its hard limit, as Go's runtime does: a desktop
// session's default (often 1,024) is the hard limit's small part. Returns the soft limit in force.
std::uint64_t raiseOpenFileLimit();

} // namespace tarvikvx::platform::process
