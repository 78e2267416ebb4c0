#include "platform/allocator.hpp"

#include <malloc.h>

#include <cstddef>
#include <cstdlib>

extern "C" {
// Read by jemalloc when it starts, where the service is linked with it;
// unused by any other allocator.
const char* malloc_conf = "narenas:4,background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";

// Present only where jemalloc is the allocator.
int mallctl(const char* name, void* old_value, std::size_t* old_size, void* new_value,
            std::size_t new_size) __attribute__((weak));
}

namespace ormelk::platform {
namespace {

#if defined(__GLIBC__)
constexpr int kArenas = 4;
constexpr int kStraightToTheSystem = 64 * 1024;
constexpr int kGiveBackTop = 128 * 1024;

void set_unless_given(int option, const char* variable, int value) {
  if (std::getenv(variable) == nullptr) ::mallopt(option, value);
}
#endif

}  // namespace

void configure_allocator() noexcept {
  if (mallctl != nullptr) return;
#if defined(__GLIBC__)
  set_unless_given(M_ARENA_MAX, "MALLOC_ARENA_MAX", kArenas);
  set_unless_given(M_MMAP_THRESHOLD, "MALLOC_MMAP_THRESHOLD_", kStraightToTheSystem);
  set_unless_given(M_TRIM_THRESHOLD, "MALLOC_TRIM_THRESHOLD_", kGiveBackTop);
#endif
}

}  // namespace ormelk::platform
