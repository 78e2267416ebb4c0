// A flag that asks work running elsewhere to stop.
#pragma once

#include <atomic>

namespace ormelk::runtime {

// Set once from any thread, never cleared; the work watching it checks it
// at points of its own choosing (a search: between steps of its
// statements).
class StopSignal {
 public:
  void stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }
  bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stopped_{false};
};

}  // namespace ormelk::runtime
