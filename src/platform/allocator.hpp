// How the heap allocator holds memory: few arenas, and freed pages given back.
#pragma once

namespace ormelk::platform {

// Caps the allocator's arenas at `arenas` (unless MALLOC_ARENA_MAX is set in
// the environment, which then holds). By default every thread that allocates
// under contention gets an arena of its own, and each keeps its freed memory:
// an import that parses on many pool threads at once ends up holding several
// times what it uses. Call before the first thread is started.
void limit_allocator_arenas(int arenas) noexcept;

// Returns the free pages of every allocator arena to the system. After a
// burst of work on many threads (an import of a large history) the arenas
// keep what was freed, and the process stays at its peak size. Walks every
// arena; run on the blocking pool, and only once work has gone quiet.
void release_free_memory() noexcept;

}  // namespace ormelk::platform
