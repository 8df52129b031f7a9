/*
 * Wraps each handler so that, once it has returned, `release` runs whenever the request read more
 * than `threshold` body bytes; an empty `release` becomes the platform's releaseFreeMemory.
 */
#include "platform/http/memory_release.hpp"

#include <utility>

#include "platform/memory.hpp"

namespace tarvikvx::platform::http {

Middleware ReleaseMemoryAfterLargeBodies(std::uint64_t threshold, std::function<void()> release)
{
    if (!release)
        release = [] { releaseFreeMemory(); };
    return [threshold, release = std::move(release)](Handler next) -> Handler {
        return [threshold, release, next = std::move(next)](ResponseWriter& w, Request& r) {
            next(w, r);
            if (r.bodyBytesRead() > threshold)
                release();
        };
    };
}

} // namespace tarvikvx::platform::http
