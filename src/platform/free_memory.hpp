// Giving freed heap memory back to the system.
#pragma once

namespace ormelk::platform {

// Returns the free pages of every allocator arena to the system. After a
// burst of work on many threads (an import of a large history) the arenas
// keep what was freed, and the process stays at its peak size. Walks every
// arena; run on the blocking pool, and only once work has gone quiet.
void release_free_memory() noexcept;

}  // namespace ormelk::platform
