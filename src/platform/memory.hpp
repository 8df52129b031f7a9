#pragma once

// How much freed memory the process keeps. The allocator keeps pages that large requests freed for
// later use, per thread arena, and after its first large block it raises its own thresholds so far
// (32 MiB blocks, 64 MiB heap tops) that a 512 MiB request body leaves tens of MiB resident for good.

namespace tarvikvx::platform {

// Fixed thresholds instead of the allocator's sliding ones: blocks of 1 MiB and more get pages of
// their own that go back to the system when freed, and a thread heap whose free top exceeds 4 MiB is
// cut back. Call once before the threads that take large requests start; nothing where the allocator
// has no such settings.
void limitRetainedMemory() noexcept;

// Returns the free pages inside the heaps to the system (all arenas).
void releaseFreeMemory() noexcept;

} // namespace tarvikvx::platform
