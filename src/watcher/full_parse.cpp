/*
 * Turns a transcript into a stored session and tells the outcome by events, log lines and the
 * returned StoreOutcome. parse_and_store_file opens the file and chooses the way by its size: a
 * short one is read and parsed in one blocking job and stored in a second, a long one goes to
 * parse_and_store_in_pieces, where the store job itself pulls the pieces. Both ways keep the same
 * open file from the first read to the stamp and mark. Only a completed store gives an outcome
 * with a count.
 */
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
#include "platform/file_stat.hpp"
#include "runtime/blocking.hpp"
#include "store/ingest.hpp"
#include "watcher/file_read.hpp"

namespace ormelk::watcher {

namespace {

constexpr const char* kTarget = "ormelk::watcher";
constexpr const char* kStorageTarget = "ormelk::watcher::storage";

// The log line and event of a store that failed.
void report_store_failure(const model::AppEventSender& app_events, const std::string& file_path,
                          const std::string& session_id, const std::string& error) {
  base::log_error(kTarget, "Failed to store session {}: {}", session_id, error);
  model::publish(app_events,
                 model::WatcherError{file_path, fmt::format("Failed to store session: {}", error)});
}

// Nothing of the text is read before the store job asks for the first piece, so errors of reading,
// parsing and storing all come out of the one co_await on the store and have to be told apart
// there.
boost::asio::awaitable<StoreOutcome> parse_and_store_in_pieces(
    std::filesystem::path path, SharedFile file, std::string file_path, std::string session_id,
    std::string parser_name, store::SharedSessionStore store, model::AppEventSender app_events,
    std::size_t piece_bytes) {
  std::unique_ptr<parser::SessionParser> p = parser::create_parser(parser_name);
  if (!p) {
    base::log_warn(kTarget, "Unknown parser type: {}", parser_name);
    co_return StoreOutcome{};
  }
  std::optional<std::string> modified;
  // The stamp is optional: when it can't be had, modified stays empty and the session is stored
  // all the same.
  try {
    auto task = runtime::run_blocking([file] { return platform::file_stamp(*file).modified; });
    modified = co_await std::move(task);
  } catch (const std::exception&) {
  }
  // The reader and the session share `file`, so the descriptor stays open for as long as the store
  // job holds either of them, and the pieces and the stored facts describe the same file.
  store::PiecewiseSession session{
      session_id,
      file_path,
      path,
      ai_tool_label(parser_name),
      std::make_shared<parser::TranscriptPieces>(
          std::move(p), std::make_unique<TranscriptFileReader>(file, path), piece_bytes,
          [path](std::uint64_t offset) { warn_invalid_line(path, offset); }),
      file,
      std::move(modified)};
  std::optional<store::StoredTranscript> stored;
  std::optional<std::string> read_error;
  std::optional<std::string> store_error;
  bool for_now = false;
  try {
    auto task = store::store_session_in_pieces(store, std::move(session));
    stored = co_await std::move(task);
  } catch (const model::SessionHeldElsewhere& e) {
    // Returned without a log line or event. failed_for_now stays false, since trying again doesn't
    // help while the other transcript holds the session.
    co_return StoreOutcome{std::nullopt, false, e.holder};
  } catch (const base::ServiceError& e) {
    // The pieces are read inside the store job: an Io error is the read's.
    if (e.kind() == base::ErrorKind::Io) {
      read_error = fmt::format("Failed to read file: {}", e.detail());
    } else {
      store_error = base::failure_text(e);
      // Only a ServiceError from the store can set for_now. Read errors and other exceptions leave
      // it false, so they are not reported as worth another try.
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
  // The count is known only from the store's result here, so both log lines come after the store;
  // the whole parse logs its count before storing.
  base::log_info(kTarget, "Parsed session {}: {} messages", session_id, stored->message_count);
  base::log_info(kStorageTarget, "Stored session {} with {} messages in project {}", session_id,
                 stored->message_count, stored->project_id);
  model::publish(app_events, model::SessionParsed{session_id, stored->message_count});
  co_return StoreOutcome{stored->message_count};
}

// A whole transcript read and parsed, with the mark of what was read.
struct WholeRead {
  std::optional<TextParse> parse;  // none for an unknown parser
  model::FileMark mark;
  std::optional<std::string> modified;
};

// Runs as one blocking job: read, parse, then take the mark and stamp from the same descriptor.
// Read errors leave as exceptions; an unknown parser leaves `parse` empty for the caller to
// report.
WholeRead read_whole(const std::string& parser_name, const std::filesystem::path& path,
                     const platform::RegularFile& file) {
  WholeRead out;
  const std::string text = read_transcript_bytes(file, path, 0);
  out.parse = parse_text(parser_name, text, path);
  if (!out.parse) return out;
  // The mark is taken for the bytes the parse accounted for, not for the file's length. If 100
  // bytes were read and an unfinished line from byte 90 gave no message, parsed_size is 90 and the
  // last 10 bytes stay outside the mark.
  out.mark = platform::file_mark(file, out.parse->parsed_size);
  out.modified = platform::file_stamp(file).modified;
  return out;
}

}  // namespace

std::string ai_tool_label(std::string_view parser_name) {
  if (parser_name == "claude_code" || parser_name == "claude-code") return "Claude Code";
  // Any other parser name is its own label, unchanged.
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
    // Offsets from the splitter count from the start of `text`, so `base` is added to log a
    // position in the file: with a base of 1000, a bad line at 40 is logged at byte 1040.
    parser::for_each_invalid_line(
        split, text, [&](std::uint64_t offset) { warn_invalid_line(file, base + offset); });
  }
  TextParse out;
  out.parsed = p->parse(split.lines);
  // This needs the parse as well as the split, because an unterminated last line counts only when
  // it gave a message. For "a\nb" the size is 3 if "b" gave one, else 2.
  out.parsed_size = parser::consumed_size(split, out.parsed);
  return out;
}

boost::asio::awaitable<StoreOutcome> parse_and_store_file(
    std::filesystem::path path, std::string file_path, std::string session_id,
    std::string parser_name, store::SharedSessionStore store, model::AppEventSender app_events,
    PieceLimits limits, std::function<void()> after_read) {
  // Every byte parsed and all that is stored of the file come through this
  // one descriptor.
  SharedFile file;
  std::optional<std::string> read_error;
  try {
    auto task = runtime::run_blocking([path] { return open_transcript(path); });
    file = co_await std::move(task);
  } catch (const base::ServiceError& e) {
    read_error = fmt::format("Failed to read file: {}", e.detail());
  } catch (const std::exception& e) {
    read_error = fmt::format("Blocking task panicked: {}", e.what());
  }
  // After a failed open `file` is null, so this return must come before the size is asked for.
  if (read_error) {
    model::publish(app_events, model::WatcherError{file_path, *read_error});
    co_return StoreOutcome{};
  }

  // With the default limit a file of exactly 8388608 bytes is still parsed whole, and one byte
  // more sends it in pieces. A store that can't take pieces gets the whole parse at any size.
  if (store::stores_in_pieces(store) && file->size() > limits.whole_parse_limit) {
    auto task = parse_and_store_in_pieces(path, file, file_path, session_id, parser_name, store,
                                          app_events, limits.piece_bytes);
    StoreOutcome outcome = co_await std::move(task);
    co_return outcome;
  }

  // Read and parse on the blocking pool: a long transcript must not hold up
  // an I/O thread.
  std::optional<WholeRead> read;
  try {
    // The job holds its own copy of the shared pointer, which keeps the descriptor open while it
    // runs.
    auto task = runtime::run_blocking(
        [parser_name, path, file] { return read_whole(parser_name, path, *file); });
    read = co_await std::move(task);
  } catch (const base::ServiceError& e) {
    read_error = fmt::format("Failed to read file: {}", e.detail());
  } catch (const std::exception& e) {
    read_error = fmt::format("Blocking task panicked: {}", e.what());
  }
  if (read_error) {
    model::publish(app_events, model::WatcherError{file_path, *read_error});
    co_return StoreOutcome{};
  }
  // `read` has a value here, since a job that threw has set read_error and returned above.
  if (!read->parse) {
    base::log_warn(kTarget, "Unknown parser type: {}", parser_name);
    co_return StoreOutcome{};
  }
  if (after_read) after_read();
  std::optional<TextParse>& result = read->parse;
  // Counted now because the parsed session is moved into the store request below, while the count
  // is still needed for the event and the result.
  const std::uint64_t message_count = result->parsed.messages.size();
  base::log_info(kTarget, "Parsed session {}: {} messages", session_id, message_count);

  store::WholeSession session{session_id,
                              file_path,
                              path,
                              ai_tool_label(parser_name),
                              std::move(result->parsed),
                              result->parsed_size,
                              read->mark,
                              std::move(read->modified)};
  std::optional<std::string> project_id;
  std::optional<std::string> store_error;
  bool for_now = false;
  try {
    auto task = store::store_whole_session(store, std::move(session));
    project_id = co_await std::move(task);
  } catch (const model::SessionHeldElsewhere& e) {
    co_return StoreOutcome{std::nullopt, false, e.holder};
  } catch (const base::ServiceError& e) {
    // The reading is over by now, so an Io error here belongs to the store and is reported as a
    // store failure, unlike in the piecewise way.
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
  // Sent only after the store has returned, so a listener that looks the session up on this event
  // finds it stored.
  model::publish(app_events, model::SessionParsed{session_id, message_count});
  co_return StoreOutcome{message_count};
}

}  // namespace ormelk::watcher
