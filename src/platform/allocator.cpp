#include "platform/allocator.hpp"

#include <malloc.h>

#include <cstdlib>

namespace ormelk::platform {

void limit_allocator_arenas(int arenas) noexcept {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

void release_free_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace ormelk::platform
