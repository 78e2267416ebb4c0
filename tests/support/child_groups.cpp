#include "support/child_groups.hpp"

#include <mutex>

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

ai::AiTaskQueue test_ai_queue(std::size_t permits) {
  return ai::AiTaskQueue(test_child_groups(), permits);
}

}  // namespace ormelk::testing
