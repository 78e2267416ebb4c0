#include "watcher/full_parse.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "parser/line_splitter.hpp"
#include "parser/session_parser.hpp"
#include "parser/transcript_pieces.hpp"
#include "runtime/blocking.hpp"
#include "store/ingest.hpp"
#include "watcher/file_read.hpp"

namespace ormelk::watcher {

namespace {

constexpr const char* kTarget = "ormelk::watcher";
constexpr const char* kStorageTarget = "ormelk::watcher::storage";

// True when the transcript goes in pieces: a store that takes them and a
// length above the limit. A length that can't be told goes the whole way,
// whose read then reports the failure.
boost::asio::awaitable<bool> goes_in_pieces(std::filesystem::path path,
                                            store::SharedSessionStore store, PieceLimits limits) {
  if (!store::stores_in_pieces(store)) co_return false;
  TranscriptLength length;
  try {
    auto task = runtime::run_blocking([path] { return transcript_length(path); });
    length = co_await std::move(task);
  } catch (const std::exception&) {
    co_return false;
  }
  const bool large = length.size.has_value() && *length.size > limits.whole_parse_limit;
  co_return large;
}

// The log line and event of a store that failed.
void report_store_failure(const model::AppEventSender& app_events, const std::string& file_path,
                          const std::string& session_id, const std::string& error) {
  base::log_error(kTarget, "Failed to store session {}: {}", session_id, error);
  model::publish(app_events,
                 model::WatcherError{file_path, fmt::format("Failed to store session: {}", error)});
}

boost::asio::awaitable<StoreOutcome> parse_and_store_in_pieces(
    std::filesystem::path path, std::string file_path, std::string session_id,
    std::string parser_name, store::SharedSessionStore store, model::AppEventSender app_events,
    std::size_t piece_bytes) {
  std::unique_ptr<parser::SessionParser> p = parser::create_parser(parser_name);
  if (!p) {
    base::log_warn(kTarget, "Unknown parser type: {}", parser_name);
    co_return StoreOutcome{};
  }
  store::PiecewiseSession session{
      session_id, file_path, path, ai_tool_label(parser_name),
      std::make_shared<parser::TranscriptPieces>(
          std::move(p), std::make_unique<TranscriptFileReader>(path), piece_bytes,
          [path](std::uint64_t offset) { warn_invalid_line(path, offset); })};
  std::optional<store::StoredTranscript> stored;
  std::optional<std::string> read_error;
  std::optional<std::string> store_error;
  bool for_now = false;
  try {
    auto task = store::store_session_in_pieces(store, std::move(session));
    stored = co_await std::move(task);
  } catch (const model::SessionHeldElsewhere& e) {
    co_return StoreOutcome{std::nullopt, false, e.holder};
  } catch (const base::ServiceError& e) {
    // The pieces are read inside the store job: an Io error is the read's.
    if (e.kind() == base::ErrorKind::Io) {
      read_error = fmt::format("Failed to read file: {}", e.detail());
    } else {
      store_error = base::failure_text(e);
      for_now = store::store_failure_may_pass(e);
    }
  } catch (const std::exception& e) {
    store_error = fmt::format("Blocking task failed: {}", e.what());
  }

  if (read_error) {
    model::publish(app_events, model::WatcherError{file_path, *read_error});
    co_return StoreOutcome{};
  }
  if (store_error) {
    report_store_failure(app_events, file_path, session_id, *store_error);
    co_return StoreOutcome{std::nullopt, for_now};
  }
  if (!stored) {
    base::log_debug(kTarget, "Skipped session {} - no matching project", session_id);
    co_return StoreOutcome{};
  }
  base::log_info(kTarget, "Parsed session {}: {} messages", session_id, stored->message_count);
  base::log_info(kStorageTarget, "Stored session {} with {} messages in project {}", session_id,
                 stored->message_count, stored->project_id);
  model::publish(app_events, model::SessionParsed{session_id, stored->message_count});
  co_return StoreOutcome{stored->message_count};
}

}  // namespace

std::string ai_tool_label(std::string_view parser_name) {
  if (parser_name == "claude_code" || parser_name == "claude-code") return "Claude Code";
  return std::string(parser_name);
}

void warn_invalid_line(const std::filesystem::path& file, std::uint64_t offset) {
  base::log_warn(kTarget,
                 "Transcript {}: the line at byte {} is not valid UTF-8; it is read with U+FFFD "
                 "in place of the bad bytes",
                 file, offset);
}

std::optional<TextParse> parse_text(std::string_view parser_name, std::string_view text,
                                    const std::filesystem::path& file, std::uint64_t base) {
  std::unique_ptr<parser::SessionParser> p = parser::create_parser(parser_name);
  if (!p) return std::nullopt;
  parser::TranscriptLines split = parser::split_transcript_lines(text);
  if (!file.empty()) {
    parser::for_each_invalid_line(
        split, text, [&](std::uint64_t offset) { warn_invalid_line(file, base + offset); });
  }
  TextParse out;
  out.parsed = p->parse(split.lines);
  out.parsed_size = parser::consumed_size(split, out.parsed);
  return out;
}

boost::asio::awaitable<StoreOutcome> parse_and_store_file(
    std::filesystem::path path, std::string file_path, std::string session_id,
    std::string parser_name, store::SharedSessionStore store, model::AppEventSender app_events,
    PieceLimits limits) {
  auto route = goes_in_pieces(path, store, limits);
  if (co_await std::move(route)) {
    auto task = parse_and_store_in_pieces(path, file_path, session_id, parser_name, store,
                                          app_events, limits.piece_bytes);
    StoreOutcome outcome = co_await std::move(task);
    co_return outcome;
  }

  // Read on the blocking pool.
  std::string text;
  std::optional<std::string> read_error;
  try {
    auto task = runtime::run_blocking([path] { return read_transcript_bytes(path, 0); });
    text = co_await std::move(task);
  } catch (const base::ServiceError& e) {
    read_error = fmt::format("Failed to read file: {}", e.detail());
  } catch (const std::exception& e) {
    read_error = fmt::format("Blocking task panicked: {}", e.what());
  }
  if (read_error) {
    model::publish(app_events, model::WatcherError{file_path, *read_error});
    co_return StoreOutcome{};
  }

  // Parse on the blocking pool too: a long transcript must not hold up an
  // I/O thread.
  std::optional<TextParse> result;
  try {
    auto task = runtime::run_blocking([parser_name, path, text = std::move(text)] {
      return parse_text(parser_name, text, path);
    });
    result = co_await std::move(task);
  } catch (const std::exception& e) {
    model::publish(app_events, model::WatcherError{
                                   file_path, fmt::format("Blocking task panicked: {}", e.what())});
    co_return StoreOutcome{};
  }
  if (!result) {
    base::log_warn(kTarget, "Unknown parser type: {}", parser_name);
    co_return StoreOutcome{};
  }
  const std::uint64_t message_count = result->parsed.messages.size();
  base::log_info(kTarget, "Parsed session {}: {} messages", session_id, message_count);

  store::WholeSession session{
      session_id,         file_path, path, ai_tool_label(parser_name), std::move(result->parsed),
      result->parsed_size};
  std::optional<std::string> project_id;
  std::optional<std::string> store_error;
  bool for_now = false;
  try {
    auto task = store::store_whole_session(store, std::move(session));
    project_id = co_await std::move(task);
  } catch (const model::SessionHeldElsewhere& e) {
    co_return StoreOutcome{std::nullopt, false, e.holder};
  } catch (const base::ServiceError& e) {
    store_error = base::failure_text(e);
    for_now = store::store_failure_may_pass(e);
  } catch (const std::exception& e) {
    store_error = fmt::format("Blocking task failed: {}", e.what());
  }

  if (store_error) {
    report_store_failure(app_events, file_path, session_id, *store_error);
    co_return StoreOutcome{std::nullopt, for_now};
  }
  if (!project_id) {
    base::log_debug(kTarget, "Skipped session {} - no matching project", session_id);
    co_return StoreOutcome{};
  }
  model::publish(app_events, model::SessionParsed{session_id, message_count});
  co_return StoreOutcome{message_count};
}

}  // namespace ormelk::watcher
