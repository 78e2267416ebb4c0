#include "db/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <tuple>

namespace ormelk::db::detail {
namespace {

namespace asio = boost::asio;

// Ends with the stop once `limits` stop a search: the signals are looked at
// every kSearchWaitSlice, the deadline is met on time.
asio::awaitable<SearchStop> until_stopped(SearchLimits limits) {
  const std::chrono::steady_clock::time_point deadline = search_deadline(limits);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    const SearchStop stop = search_stop_now(limits, deadline);
    if (stop != SearchStop::None) co_return stop;
    timer.expires_at(std::min(deadline, std::chrono::steady_clock::now() + kSearchWaitSlice));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<runtime::AsyncSemaphore::Permit> search_turn(runtime::AsyncSemaphore queue,
                                                             SearchLimits limits) {
  if (auto free = queue.try_acquire()) co_return std::move(*free);
  // The first to end cancels the other: a turn given meanwhile goes back
  // with the discarded permit. Both run on one strand, so the end of one and
  // the cancellation of the other never overlap.
  auto ex = asio::make_strand(co_await asio::this_coro::executor);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, queue.acquire(), asio::deferred),
      asio::co_spawn(ex, until_stopped(limits), asio::deferred));
  auto waited = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto outcome = co_await std::move(waited);
  if (std::get<0>(outcome)[0] == 0) {
    if (std::get<1>(outcome)) std::rethrow_exception(std::get<1>(outcome));
    co_return std::move(std::get<2>(outcome));
  }
  if (std::get<3>(outcome)) std::rethrow_exception(std::get<3>(outcome));
  throw search_stop_error(std::get<4>(outcome), limits.budget);
}

}  // namespace ormelk::db::detail
