/*
 * Returns free heap pages to the system through glibc's malloc_trim; elsewhere it does nothing.
 */
#include "platform/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarvikvx::platform {

void releaseFreeMemory() noexcept
{
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}

} // namespace tarvikvx::platform
