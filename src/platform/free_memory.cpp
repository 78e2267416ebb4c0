/*
 * Hands unused heap pages back under glibc; elsewhere does nothing.
 */
#include "platform/free_memory.hpp"

#include <malloc.h>

namespace ormelk::platform {

void release_free_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace ormelk::platform
