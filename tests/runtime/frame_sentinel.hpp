// Sets a flag when the coroutine frame that holds it is destroyed (shared by
// the runtime tests that check frames are released).
#pragma once

#include <atomic>
#include <memory>

namespace ormelk::runtime::test {

struct FrameSentinel {
  std::shared_ptr<std::atomic<bool>> destroyed;
  ~FrameSentinel() { destroyed->store(true); }
};

}  // namespace ormelk::runtime::test
