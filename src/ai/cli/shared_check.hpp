// One lookup of the AI tool at a time for everyone who asks: a call that
// arrives while a lookup runs waits for that lookup's answer instead of
// starting probes of its own, so any number of concurrent callers start at
// most one probe at a time. A call after the answer starts a new lookup.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "ai/cli/status.hpp"
#include "platform/child_groups.hpp"

namespace ormelk::ai {

class SharedCliCheck {
 public:
  SharedCliCheck();

  // check_ai_cli's answer, shared with every call made while it runs. The
  // lookup runs as a task of its own, so a caller that gives up (its
  // request cancelled) ends neither it nor the other callers' wait.
  boost::asio::awaitable<AiCliStatus> check(std::shared_ptr<platform::ChildGroups> children) const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace ormelk::ai
