#include "db/search_limit.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace ormelk::db {
namespace {

// Virtual-machine steps between two looks at the limits: often enough to
// stop within a millisecond, rarely enough to cost nothing measurable.
constexpr int kStepsPerCheck = 1000;

constexpr std::string_view kStopPrefix = "Search stopped: ";

}  // namespace

SearchLimits search_limits(const Database& db, std::shared_ptr<const StopSignal> client) {
  return SearchLimits{db.search_budget, db.searches_stopped, std::move(client)};
}

SearchLimitScope::SearchLimitScope(Connection& connection, SearchLimits limits)
    : connection_(connection),
      limits_(std::move(limits)),
      deadline_(std::chrono::steady_clock::now() + limits_.budget) {
  sqlite3_progress_handler(connection_.getHandle(), kStepsPerCheck, &SearchLimitScope::on_progress,
                           this);
  connection_.set_search_limits(this);
}

SearchLimitScope::~SearchLimitScope() {
  connection_.set_search_limits(nullptr);
  sqlite3_progress_handler(connection_.getHandle(), 0, nullptr, nullptr);
}

int SearchLimitScope::on_progress(void* self) noexcept {
  auto* scope = static_cast<SearchLimitScope*>(self);
  if (scope->stop_ != SearchStop::None) return 1;
  if (scope->limits_.shutdown && scope->limits_.shutdown->stopped()) {
    scope->stop_ = SearchStop::Shutdown;
  } else if (scope->limits_.client && scope->limits_.client->stopped()) {
    scope->stop_ = SearchStop::Client;
  } else if (scope->unbudgeted_ == 0 && std::chrono::steady_clock::now() >= scope->deadline_) {
    scope->stop_ = SearchStop::Budget;
  }
  return scope->stop_ == SearchStop::None ? 0 : 1;
}

UnbudgetedRead::UnbudgetedRead(Connection& connection) : scope_(connection.search_limits()) {
  if (scope_ != nullptr && scope_->unbudgeted_++ == 0) {
    scope_->unbudgeted_since_ = std::chrono::steady_clock::now();
  }
}

UnbudgetedRead::~UnbudgetedRead() {
  if (scope_ != nullptr && --scope_->unbudgeted_ == 0) {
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
