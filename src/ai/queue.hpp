// AiTaskQueue: the permits that bound how many AI jobs run at once, and the
// registry in which the AI tool's runs are registered with everything they
// start, so that a shutdown can stop them all. Every AI job holds one permit
// for its whole run; copies share the one semaphore and the one registry.
// The process context builds the service's queue, with the process's one
// registry, once at start-up; there is no default registry.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <utility>

#include "platform/child_groups.hpp"
#include "runtime/semaphore.hpp"

namespace ormelk::ai {

inline constexpr std::size_t kMaxConcurrentAiTasks = 3;

// One held permit; given back when dropped, whichever way its job ends.
using AiTaskPermit = runtime::AsyncSemaphore::Permit;

struct AiTaskQueue {
  explicit AiTaskQueue(std::shared_ptr<platform::ChildGroups> registry,
                       std::size_t permits = kMaxConcurrentAiTasks)
      : semaphore(permits), max_concurrent(permits), children(std::move(registry)) {}

  runtime::AsyncSemaphore semaphore;
  std::size_t max_concurrent;
  std::shared_ptr<platform::ChildGroups> children;
};

// Waits for a free permit in arrival order. Throws ServiceError (Api)
// "Failed to acquire AI task permit: {}" once the queue has been closed.
boost::asio::awaitable<AiTaskPermit> acquire_ai_permit(AiTaskQueue queue);

}  // namespace ormelk::ai
