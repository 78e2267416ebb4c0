/*
 * Lets callers that ask at the same time share one run of check_ai_cli. The first caller creates a
 * Round and spawns the lookup; it and those who join then park as waiters until the completion
 * handler stores the status and wakes them. Results are not kept for later: a call after the round
 * has ended starts a new lookup.
 */
#include "ai/cli/shared_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/parking.hpp"

namespace ormelk::ai {
namespace {

namespace asio = boost::asio;

struct Waiter : runtime::detail::Parked {
  AiCliStatus status;
};

// One lookup and those who wait for it.
struct Round {
  std::mutex mutex;
  bool done = false;
  AiCliStatus status;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

}  // namespace

struct SharedCliCheck::Core {
  std::mutex mutex;
  std::shared_ptr<Round> current;  // the lookup running now, if any
};

SharedCliCheck::SharedCliCheck() : core_(std::make_shared<Core>()) {}

asio::awaitable<AiCliStatus> SharedCliCheck::check(
    std::shared_ptr<platform::ChildGroups> children) const {
  std::shared_ptr<Round> round;
  bool leads = false;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->current) {
      core_->current = std::make_shared<Round>();
      leads = true;
    }
    round = core_->current;
  }
  if (leads) {
    auto ex = co_await asio::this_coro::executor;
    // The handler owns the core and the round, so it can finish even if the SharedCliCheck is
    // gone. A lookup that throws gives the waiters a default AiCliStatus.
    asio::co_spawn(ex, check_ai_cli(std::move(children)),
                   [core = core_, round](std::exception_ptr, AiCliStatus status) {
                     {
                       std::lock_guard lock(core->mutex);
                       // Cleared before the round is marked done, so new callers start afresh
                       // instead of joining a finished lookup.
                       if (core->current == round) core->current.reset();
                     }
                     std::vector<std::shared_ptr<Waiter>> waiters;
                     {
                       std::lock_guard lock(round->mutex);
                       round->done = true;
                       round->status = status;
                       waiters.swap(round->waiters);
                     }
                     for (auto& w : waiters) w->wake([&] { w->status = status; });
                   });
  }
  auto waiter = std::make_shared<Waiter>();
  std::function<void()> enqueue = [round, waiter] {
    std::lock_guard lock(round->mutex);
    // The lookup may end between joining the round and parking. Its handler has then already taken
    // the waiter list, so a waiter added now would never be woken.
    if (round->done) {
      waiter->wake([&] { waiter->status = round->status; });
    } else {
      round->waiters.push_back(waiter);
    }
  };
  auto parked = runtime::detail::park(waiter, std::move(enqueue));
  co_await std::move(parked);
  AiCliStatus status;
  {
    std::lock_guard lock(round->mutex);
    status = waiter->status;
  }
  co_return status;
}

}  // namespace ormelk::ai
