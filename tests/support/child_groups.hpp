// The child registry of a test process, built as the service builds its own
// (with SIGPIPE ignored), and the AI queue around it.
#pragma once

#include <memory>

#include "ai/queue.hpp"
#include "platform/child_groups.hpp"

namespace ormelk::testing {

// The registry shared by the tests of this process that stop none.
std::shared_ptr<platform::ChildGroups> test_child_groups();

// Drops the shared registry and builds a fresh one of the caller's own, for
// a test that stops it or counts its runs.
std::shared_ptr<platform::ChildGroups> fresh_child_groups();

// An AI queue of `permits` over the shared registry.
ai::AiTaskQueue test_ai_queue(std::size_t permits = ai::kMaxConcurrentAiTasks);

}  // namespace ormelk::testing
