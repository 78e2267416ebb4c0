// Time limits for awaitables.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace ormelk::runtime {

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
  T value = co_await std::move(op);
  co_return std::optional<T>(std::move(value));
}

inline boost::asio::awaitable<bool> as_done(boost::asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

// Races `op` (giving R, default-constructible) against a timer; nullopt when
// the timer ends first. Both run on one strand, so the end of one and the
// cancellation of the other never run at the same time on two threads.
template <class R, class Rep, class Period>
boost::asio::awaitable<std::optional<R>> race_timer(boost::asio::awaitable<R> op,
                                                    std::chrono::duration<Rep, Period> limit) {
  auto ex = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  boost::asio::steady_timer timer(ex, limit);
  auto group = boost::asio::experimental::make_parallel_group(
      boost::asio::co_spawn(ex, std::move(op), boost::asio::deferred),
      timer.async_wait(boost::asio::deferred));
  auto waited =
      group.async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  auto outcome = co_await std::move(waited);
  if (std::get<0>(outcome)[0] != 0) co_return std::nullopt;
  if (std::get<1>(outcome)) std::rethrow_exception(std::get<1>(outcome));
  co_return std::optional<R>(std::move(std::get<2>(outcome)));
}

}  // namespace detail

// Runs `op` with a time limit: its value, or nullopt when `limit` passes
// first. `op` runs on a strand of the caller's executor. An exception that ends `op` first is
// rethrown. On time-out `op` is cancelled and awaited until it has ended, so an operation that
// ignores cancellation (run_blocking) still runs to its end before this returns.
template <class T, class Rep, class Period>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op,
                                                      std::chrono::duration<Rep, Period> limit) {
  auto wrapped = detail::as_optional<T>(std::move(op));
  auto raced = detail::race_timer(std::move(wrapped), limit);
  std::optional<std::optional<T>> outcome = co_await std::move(raced);
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

// The same for an operation without a value: true when it ended in time.
template <class Rep, class Period>
boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op,
                                          std::chrono::duration<Rep, Period> limit) {
  auto wrapped = detail::as_done(std::move(op));
  auto raced = detail::race_timer(std::move(wrapped), limit);
  std::optional<bool> outcome = co_await std::move(raced);
  co_return outcome.has_value();
}

}  // namespace ormelk::runtime
