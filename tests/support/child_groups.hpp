// The child registry of a test process, built as the service builds its own
// (with SIGPIPE ignored), and the AI queue around it.
#pragma once

#include <cstddef>
#include <memory>

#include "ai/queue.hpp"
#include "platform/child_groups.hpp"

namespace ormelk::testing {

// The registry shared by the tests of this process that stop none.
std::shared_ptr<platform::ChildGroups> test_child_groups();

// Drops the shared registry and builds a fresh one of the caller's own, for
// a test that stops it or counts its runs.
std::shared_ptr<platform::ChildGroups> fresh_child_groups();

// The descriptors this process has open.
std::size_t open_descriptors();

// Polls for up to 30 s until `groups` holds no run and, once `floor` is set
// (not zero), this process has no more descriptors open than `floor`. The
// task that ran a run may let go of the run's pipes just after the run's
// answer, so a floor taken then may be high: it falls to the lowest count
// seen settled.
bool runs_settled(const platform::ChildGroups& groups, std::size_t& floor);

// An AI queue of `permits` over the shared registry.
ai::AiTaskQueue test_ai_queue(std::size_t permits = ai::kMaxConcurrentAiTasks);

}  // namespace ormelk::testing
