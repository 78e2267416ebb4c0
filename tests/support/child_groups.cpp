/*
 * Keeps one child registry for the test process behind a mutex, built on first request and handed
 * out as a shared pointer, and lets a test drop it for one of its own. The settle check polls a
 * registry and the process's descriptor count together.
 */
#include "support/child_groups.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/signals.hpp"

namespace ormelk::testing {
namespace {

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<platform::ChildGroups>& slot() {
  static std::shared_ptr<platform::ChildGroups> groups;
  return groups;
}

}  // namespace

std::shared_ptr<platform::ChildGroups> test_child_groups() {
  std::lock_guard lock(slot_mutex());
  if (!slot()) {
    platform::ignore_broken_pipes();
    slot() = std::make_shared<platform::ChildGroups>();
  }
  return slot();
}

std::shared_ptr<platform::ChildGroups> fresh_child_groups() {
  std::lock_guard lock(slot_mutex());
  slot().reset();
  platform::ignore_broken_pipes();
  return std::make_shared<platform::ChildGroups>();
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  // The iterator's own descriptor is counted too, in each call alike, so counts compare with one
  // another.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool runs_settled(const platform::ChildGroups& groups, std::size_t& floor) {
  for (int i = 0; i < 1500; ++i) {
    if (groups.size() == 0) {
      if (floor == 0) return true;
      const std::size_t open = open_descriptors();
      if (open <= floor) {
        // With a floor of 12 and 10 open, the floor becomes 10, so a later count of 11 no longer
        // passes.
        floor = open;
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

ai::AiTaskQueue test_ai_queue(std::size_t permits) {
  return ai::AiTaskQueue(test_child_groups(), permits);
}

}  // namespace ormelk::testing
