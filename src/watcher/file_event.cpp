#include "watcher/file_event.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "parser/session_parser.hpp"
#include "runtime/blocking.hpp"
#include "store/ingest.hpp"
#include "watcher/file_read.hpp"
#include "watcher/full_parse.hpp"

namespace ormelk::watcher {

namespace {

constexpr const char* kTarget = "ormelk::watcher";

// Parses the bytes after the stored size and stores the messages they give.
// Gives the session's new message count when messages were stored.
boost::asio::awaitable<StoreOutcome> parse_incremental(
    std::filesystem::path path, std::string file_path, std::string session_id,
    std::string parser_name, model::IncrementalStart start, SharedWatcherState state) {
  const auto offset = static_cast<std::uint64_t>(start.file_size);
  std::string delta;
  try {
    auto task =
        runtime::run_blocking([path, offset] { return read_transcript_bytes(path, offset); });
    delta = co_await std::move(task);
  } catch (const base::ServiceError& e) {
    model::publish(
        state->app_events,
        model::WatcherError{file_path, fmt::format("Failed to read file delta: {}", e.detail())});
    co_return StoreOutcome{};
  } catch (const std::exception&) {
    co_return StoreOutcome{};  // the blocking job itself broke down
  }
  if (delta.empty()) co_return StoreOutcome{};

  std::optional<TextParse> result;
  try {
    auto task = runtime::run_blocking(
        [parser_name, delta = std::move(delta)] { return parse_text(parser_name, delta); });
    result = co_await std::move(task);
  } catch (const std::exception&) {
    co_return StoreOutcome{};
  }
  if (!result || result->parsed.messages.empty()) co_return StoreOutcome{};

  const std::uint64_t n = result->parsed.messages.size();
  base::log_info(kTarget, "Incremental: parsed {} new messages for {} (total: {})", n, session_id,
                 static_cast<std::uint64_t>(start.message_count) + n);

  store::NewMessages batch{session_id, path, std::move(result->parsed), start,
                           offset + result->parsed_size};
  std::uint64_t count = 0;
  std::optional<std::string> store_error;
  bool for_now = false;
  try {
    auto task = store::store_new_messages(state->store, std::move(batch));
    count = co_await std::move(task);
  } catch (const base::ServiceError& e) {
    store_error = base::failure_text(e);
    for_now = store::store_failure_may_pass(e);
  } catch (const std::exception& e) {
    store_error = e.what();
  }
  if (store_error) {
    base::log_error(kTarget, "Failed to store incremental parse for {}: {}", session_id,
                    fmt::format("DB error: {}", *store_error));
    // Every failed store is told to the clients, whichever way it went.
    model::publish(
        state->app_events,
        model::WatcherError{file_path, fmt::format("Failed to store session: {}", *store_error)});
    co_return StoreOutcome{std::nullopt, for_now};
  }
  model::publish(state->app_events, model::SessionParsed{session_id, count});
  co_return StoreOutcome{count};
}

}  // namespace

boost::asio::awaitable<bool> process_file_event(std::filesystem::path path,
                                                SharedWatcherState state) {
  if (!parser::is_session_file(path)) co_return false;
  base::log_debug(kTarget, "Processing file event: {}", base::path_to_text(path));

  const std::string file_path = base::path_to_text(path);
  std::optional<std::string> session_id = session_id_of(path);
  if (!session_id) co_return false;

  TranscriptLength length;
  try {
    auto task = runtime::run_blocking([path] { return transcript_length(path); });
    length = co_await std::move(task);
  } catch (const std::exception&) {
    co_return false;
  }
  if (length.not_regular) {
    // A FIFO, device, folder or link in a transcript's place is never read.
    if (state->refused->first_refusal(path)) {
      base::log_warn(kTarget, "Skipping {}: not a regular file", path);
    }
    co_return false;
  }
  state->refused->forget(path);
  if (!length.size) co_return false;
  const std::uint64_t current = *length.size;

  const WatchRoot* root = find_watch_root(state->watch_roots, path);
  if (!root) co_return false;
  const std::string parser_name = root->parser_name;

  model::IncrementalStart start;
  try {
    auto task = store::read_start_point(state->store, *session_id);
    start = co_await std::move(task);
  } catch (const std::exception& e) {
    base::log_error(kTarget, "Failed to read stored state of {}: {}", *session_id, e.what());
    co_return false;
  }
  const std::int64_t S = start.file_size;
  const std::int64_t C = start.message_count;
  const auto N = static_cast<std::int64_t>(current);

  if (N == S) co_return false;
  if (S > 0 && N > S) {
    model::publish(
        state->app_events,
        model::SessionChanged{*session_id, file_path, static_cast<std::uint64_t>(S), current});
  }

  StoreOutcome outcome;
  if (N < S || S <= 0 || C <= 0) {
    if (N < S) base::log_info(kTarget, "File truncated for {}, full re-parse", *session_id);
    auto task = parse_and_store_file(path, file_path, *session_id, parser_name, state->store,
                                     state->app_events, state->piece_limits);
    outcome = co_await std::move(task);
  } else {
    auto task = parse_incremental(path, file_path, *session_id, parser_name, start, state);
    outcome = co_await std::move(task);
  }
  if (!outcome.count || !state->after_parse) co_return outcome.failed_for_now;
  auto hand_over = state->after_parse(*session_id, *outcome.count);
  co_await std::move(hand_over);
  co_return false;
}

}  // namespace ormelk::watcher
