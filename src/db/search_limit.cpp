/*
 * Keeps a search within its limits first while it waits for a connection and then while its
 * statements run. The same SearchLimits value passes through both halves, so a start time set by
 * search_limits makes waiting and running draw on one budget. Waiting is polled in slices by
 * wait_within; running is polled by SQLite, which calls on_progress and interrupts the statement
 * when that returns non-zero. Either way the reason ends up in search_stop_error, whose text
 * prefix is_search_stop later looks for.
 */
#include "db/search_limit.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <span>

namespace ormelk::db {
namespace {

// Virtual-machine steps between two looks at the limits: often enough to
// stop within a millisecond, rarely enough to cost nothing measurable.
constexpr int kStepsPerCheck = 1000;

// search_stop_error writes this prefix and is_search_stop tests for it, so both must go on using
// the one constant.
constexpr std::string_view kStopPrefix = "Search stopped: ";

// The signal set among those of `limits`, if any.
SearchStop signalled(const SearchLimits& limits) {
  if (limits.shutdown && limits.shutdown->stopped()) return SearchStop::Shutdown;
  if (limits.client && limits.client->stopped()) return SearchStop::Client;
  return SearchStop::None;
}

// Waits for `first` no longer than `limits` allow, taking any other of
// `others` that is free when it looks again, and throws the stop's error
// when the wait ends without one.
ConnectionGuard wait_within(SharedConnection& first,
                            std::span<const std::shared_ptr<SharedConnection>> others,
                            const SearchLimits& limits) {
  // Fixed once before the loop: without a start in the limits, a deadline worked out anew in each
  // round would move on with the clock and never be reached.
  const std::chrono::steady_clock::time_point deadline = search_deadline(limits);
  for (;;) {
    if (const SearchStop stop = search_stop_now(limits, deadline); stop != SearchStop::None) {
      throw search_stop_error(stop, limits.budget);
    }
    // With 4 ms of budget left the slice is 4 ms, not the full 10, so the wait does not overrun
    // the deadline.
    const std::chrono::steady_clock::time_point until =
        std::min(deadline, std::chrono::steady_clock::now() + kSearchWaitSlice);
    if (auto guard = first.try_lock_until(until)) {
      return std::move(*guard);
    }
    for (const auto& other : others) {
      if (auto guard = other->try_lock()) return std::move(*guard);
    }
  }
}

}  // namespace

std::chrono::steady_clock::time_point search_deadline(const SearchLimits& limits) {
  return limits.start.value_or(std::chrono::steady_clock::now()) + limits.budget;
}

SearchStop search_stop_now(const SearchLimits& limits,
                           std::chrono::steady_clock::time_point deadline) {
  const SearchStop signal = signalled(limits);
  if (signal != SearchStop::None) return signal;
  return std::chrono::steady_clock::now() >= deadline ? SearchStop::Budget : SearchStop::None;
}

SearchLimits search_limits(const Database& db, std::shared_ptr<const StopSignal> client) {
  return SearchLimits{db.search_budget, std::chrono::steady_clock::now(), db.searches_stopped,
                      std::move(client)};
}

void leave_out_of_budget(SearchLimits& limits, std::chrono::steady_clock::time_point since) {
  // A query embedded from 100 ms to 350 ms moves the start on by 250 ms. A SearchLimitScope
  // already built keeps its own copy and deadline, so this has to come before it.
  if (limits.start) *limits.start += std::chrono::steady_clock::now() - since;
}

ConnectionGuard lock_reader(const Database& db, const SearchLimits& limits) {
  if (db.readers.empty()) return lock_connection_within(*db.reader, limits);
  for (const auto& reader : db.readers) {
    if (std::optional<ConnectionGuard> free = reader->try_lock()) return std::move(*free);
  }
  // The counter only spreads waiting searches over the readers, and no other data depends on its
  // order, so relaxed is enough. With 4 readers, turn 6 waits mainly on reader 2.
  const std::size_t turn = db.next_reader.fetch_add(1, std::memory_order_relaxed);
  return wait_within(*db.readers[turn % db.readers.size()], db.readers, limits);
}

ConnectionGuard lock_connection_within(SharedConnection& connection, const SearchLimits& limits) {
  if (std::optional<ConnectionGuard> free = connection.try_lock()) return std::move(*free);
  return wait_within(connection, {}, limits);
}

// The deadline is taken from the member limits_, since the parameter has been moved from; this
// relies on limits_ being declared before deadline_.
SearchLimitScope::SearchLimitScope(Connection& connection, SearchLimits limits)
    : connection_(connection), limits_(std::move(limits)), deadline_(search_deadline(limits_)) {
  sqlite3_progress_handler(connection_.getHandle(), kStepsPerCheck, &SearchLimitScope::on_progress,
                           this);
  connection_.set_search_limits(this);
}

SearchLimitScope::~SearchLimitScope() {
  // SQLite and the connection both hold a bare pointer to this scope, so both must drop it before
  // the scope is gone.
  connection_.set_search_limits(nullptr);
  sqlite3_progress_handler(connection_.getHandle(), 0, nullptr, nullptr);
}

int SearchLimitScope::on_progress(void* self) noexcept {
  auto* scope = static_cast<SearchLimitScope*>(self);
  // The first reason found sticks: a later statement under the same scope is interrupted too, and
  // the reported reason does not change.
  if (scope->stop_ != SearchStop::None) return 1;
  scope->stop_ = signalled(scope->limits_);
  if (scope->stop_ == SearchStop::None && scope->unbudgeted_ == 0 &&
      std::chrono::steady_clock::now() >= scope->deadline_) {
    scope->stop_ = SearchStop::Budget;
  }
  return scope->stop_ == SearchStop::None ? 0 : 1;
}

UnbudgetedRead::UnbudgetedRead(Connection& connection) : scope_(connection.search_limits()) {
  // Only the outermost read of a nest notes the time, so overlapping reads are not credited twice.
  if (scope_ != nullptr && scope_->unbudgeted_++ == 0) {
    scope_->unbudgeted_since_ = std::chrono::steady_clock::now();
  }
}

UnbudgetedRead::~UnbudgetedRead() {
  if (scope_ != nullptr && --scope_->unbudgeted_ == 0) {
    // A deadline at 1000 ms with an outer read from 200 to 700 ms becomes 1500 ms; a nested read
    // from 300 to 500 ms adds nothing.
    scope_->deadline_ += std::chrono::steady_clock::now() - scope_->unbudgeted_since_;
  }
}

void SearchLimitScope::throw_if_stopped() const {
  if (stop_ != SearchStop::None) throw search_stop_error(stop_, limits_.budget);
}

base::ServiceError search_stop_error(SearchStop stop, std::chrono::steady_clock::duration budget) {
  std::string text;
  switch (stop) {
    case SearchStop::Shutdown:
      text = fmt::format("{}the service is shutting down", kStopPrefix);
      break;
    case SearchStop::Client:
      text = fmt::format("{}the client went away", kStopPrefix);
      break;
    case SearchStop::Budget:
    case SearchStop::None:
      text = fmt::format("{}it ran longer than its time budget of {} ms", kStopPrefix,
                         std::chrono::duration_cast<std::chrono::milliseconds>(budget).count());
      break;
  }
  return base::ServiceError::database(std::move(text), SQLITE_INTERRUPT);
}

bool is_search_stop(const base::ServiceError& error) {
  // A statement interrupted by anything else keeps its own text.
  return error.kind() == base::ErrorKind::Database && (error.code() & 0xff) == SQLITE_INTERRUPT &&
         error.detail().starts_with(kStopPrefix);
}

}  // namespace ormelk::db
