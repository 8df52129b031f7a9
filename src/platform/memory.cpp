#include "platform/memory.hpp"

#include <cstdlib> // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarvikvx::platform {

void limitRetainedMemory() noexcept
{
#if defined(__GLIBC__)
    (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
    (void)mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}

void releaseFreeMemory() noexcept
{
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}

} // namespace tarvikvx::platform
