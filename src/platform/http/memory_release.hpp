#pragma once

// Middleware that gives the heap's free pages back to the system after a request whose body was
// large: its buffers are freed when the handler returns, and the allocator would otherwise keep them
// resident until the next large request.

#include <cstdint>
#include <functional>

#include "platform/http/types.hpp"

namespace tarvikvx::platform::http {

// Bodies of more than a few MiB; below that the pages are reused soon enough.
inline constexpr std::uint64_t kReleaseMemoryAfterBody = 4u << 20;

// Calls `release` (platform::releaseFreeMemory unless replaced) once the handler has returned, when
// the handler read more than `threshold` body bytes.
Middleware ReleaseMemoryAfterLargeBodies(std::uint64_t threshold = kReleaseMemoryAfterBody,
                                         std::function<void()> release = nullptr);

} // namespace tarvikvx::platform::http
