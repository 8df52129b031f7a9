#pragma once

// Starting the new program after an upgrade in place: once the helper has shut down (the port is
// free, the log closed), the process becomes the program now lying at the helper's path, through
// exec, keeping its process ID, so whatever waits on the process (a session manager, a terminal)
// keeps waiting on the helper.

#include <atomic>
#include <filesystem>
#include <memory>

namespace tarvikvx {

// Set from the self-removal watch when a new program took the running one's place.
struct RelaunchRequest {
    std::atomic<bool> requested{false};
    std::filesystem::path program; // fixed at start
};

// Becomes the program (no arguments: the ordinary helper; a carried file was delivered already).
// Returns only when exec failed; the signal mask is cleared first so the new helper answers SIGTERM.
void relaunchProgram(const std::filesystem::path& program);

} // namespace tarvikvx
