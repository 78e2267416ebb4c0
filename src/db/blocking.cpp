#include "db/blocking.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

namespace ormelk::db::detail {

boost::asio::awaitable<runtime::AsyncSemaphore::Permit> search_turn(runtime::AsyncSemaphore queue,
                                                                    SearchLimits limits) {
  // The limits are looked at every kSearchWaitSlice, and at the deadline on
  // time; a turn handed over as they stop the wait is kept.
  const std::chrono::steady_clock::time_point deadline = search_deadline(limits);
  runtime::AsyncSemaphore::Look look =
      [limits, deadline]() -> std::optional<std::chrono::steady_clock::time_point> {
    if (search_stop_now(limits, deadline) != SearchStop::None) return std::nullopt;
    return std::min(deadline, std::chrono::steady_clock::now() + kSearchWaitSlice);
  };
  auto waiting = queue.acquire_while(std::move(look));
  std::optional<runtime::AsyncSemaphore::Permit> turn = co_await std::move(waiting);
  if (turn) co_return std::move(*turn);
  const SearchStop stop = search_stop_now(limits, deadline);
  throw search_stop_error(stop == SearchStop::None ? SearchStop::Budget : stop, limits.budget);
}

}  // namespace ormelk::db::detail
