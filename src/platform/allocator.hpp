// How the heap allocator holds memory: few arenas, and freed memory given
// back to the system without stopping the threads that allocate.
#pragma once

namespace ormelk::platform {

// Sets the allocator up; call before the first thread is started.
//
// Where the service is linked with jemalloc, its settings are fixed before
// main runs (four arenas; background threads give the freed pages back about
// a second after they fell idle, so no thread ever waits for it) and this
// does nothing. With the C library's allocator it caps the arenas at four
// (by default every thread that allocates under contention gets one of its
// own, and each keeps what it freed: an import that parses on many pool
// threads ends up holding several times what it uses), and sends blocks of
// 64 KiB and more straight to the system and back, and gives back the top
// of a heap once 128 KiB of it are free. A variable of the environment that
// sets one of these (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_,
// MALLOC_TRIM_THRESHOLD_) holds instead. Nothing walks the whole heap:
// that holds every arena's lock and stalls every thread meanwhile.
void configure_allocator() noexcept;

}  // namespace ormelk::platform
