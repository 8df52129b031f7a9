#pragma once

// The process heap's free memory. The allocator keeps pages that large requests freed for later
// use, per thread arena; after a 512 MiB body that would leave tens of MiB resident for nothing.

namespace tarvikvx::platform {

// Returns the heap's free pages to the system (all arenas); nothing where the allocator cannot.
void releaseFreeMemory() noexcept;

} // namespace tarvikvx::platform
