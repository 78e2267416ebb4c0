#include "watcher/file_event.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "parser/session_parser.hpp"
#include "parser/transcript_pieces.hpp"
#include "platform/file_stat.hpp"
#include "runtime/blocking.hpp"
#include "store/ingest.hpp"
#include "watcher/copies.hpp"
#include "watcher/file_read.hpp"
#include "watcher/full_parse.hpp"

namespace ormelk::watcher {

namespace {

constexpr const char* kTarget = "ormelk::watcher";

// The WARN line of a transcript refused because another one holds its
// session id; once per transcript until it is read again.
void warn_held_elsewhere(const WatcherState& state, const std::filesystem::path& path,
                         const std::string& session_id, const std::string& holder) {
  if (!state.held_elsewhere->first_refusal(path)) return;
  base::log_warn(kTarget,
                 "Session {} is already stored from {}; {} has the same id and is not read",
                 session_id, holder, path);
}

// The bytes after the stored size, read and parsed, with the mark of the
// file at the size they bring it to.
struct DeltaRead {
  std::optional<std::string> read_error;
  std::optional<TextParse> parse;  // none: no bytes, or an unknown parser
  model::FileMark mark;
  std::optional<std::string> modified;
};

DeltaRead read_delta(const std::string& parser_name, const std::filesystem::path& path,
                     const platform::RegularFile& file, std::uint64_t offset) {
  DeltaRead out;
  std::string delta;
  try {
    delta = read_transcript_bytes(file, path, offset);
  } catch (const base::ServiceError& e) {
    out.read_error = e.detail();
    return out;
  }
  if (delta.empty()) return out;
  out.parse = parse_text(parser_name, delta, path, offset);
  if (!out.parse || out.parse->parsed.messages.empty()) return out;
  out.mark = platform::file_mark(file, offset + out.parse->parsed_size);
  out.modified = platform::file_stamp(file).modified;
  return out;
}

void report_delta_read_failure(const WatcherState& state, const std::string& file_path,
                               const std::string& error) {
  base::log_warn(kTarget, "Failed to read file delta of {}: {}", file_path, error);
  model::publish(
      state.app_events,
      model::WatcherError{file_path, fmt::format("Failed to read file delta: {}", error)});
}

// The outcome of a failed incremental store: its log line and event.
StoreOutcome report_incremental_store_failure(const WatcherState& state,
                                              const std::string& file_path,
                                              const std::string& session_id,
                                              const std::string& error, bool for_now) {
  base::log_error(kTarget, "Failed to store incremental parse for {}: {}", session_id,
                  fmt::format("DB error: {}", error));
  // Every failed store is told to the clients, whichever way it went.
  model::publish(state.app_events,
                 model::WatcherError{file_path, fmt::format("Failed to store session: {}", error)});
  return StoreOutcome{std::nullopt, for_now};
}

// Reads, parses and stores the bytes appended after the stored size piece by
// piece, as a long transcript is read whole.
boost::asio::awaitable<StoreOutcome> parse_incremental_in_pieces(
    std::filesystem::path path, SharedFile file, std::string file_path, std::string session_id,
    std::string parser_name, model::IncrementalStart start, SharedWatcherState state) {
  std::unique_ptr<parser::SessionParser> p = parser::create_parser(parser_name);
  if (!p) co_return StoreOutcome{};
  const auto offset = static_cast<std::uint64_t>(start.file_size);
  std::optional<std::string> modified;
  try {
    auto task = runtime::run_blocking([file] { return platform::file_stamp(*file).modified; });
    modified = co_await std::move(task);
  } catch (const std::exception&) {
  }
  store::NewPieces batch{
      session_id,
      path,
      start,
      std::make_shared<parser::TranscriptPieces>(
          std::move(p), std::make_unique<TranscriptFileReader>(file, path, offset),
          state->piece_limits.piece_bytes,
          [path, offset](std::uint64_t at) { warn_invalid_line(path, offset + at); }),
      file,
      std::move(modified)};
  store::StoredAppend stored;
  try {
    auto task = store::store_new_pieces(state->store, std::move(batch));
    stored = co_await std::move(task);
  } catch (const base::ServiceError& e) {
    // The pieces are read inside the store job: an Io error is the read's.
    if (e.kind() == base::ErrorKind::Io) {
      report_delta_read_failure(*state, file_path, e.detail());
      co_return StoreOutcome{};
    }
    co_return report_incremental_store_failure(*state, file_path, session_id, base::failure_text(e),
                                               store::store_failure_may_pass(e));
  } catch (const std::exception& e) {
    co_return report_incremental_store_failure(*state, file_path, session_id, e.what(), false);
  }
  if (stored.new_messages == 0) co_return StoreOutcome{};
  base::log_info(kTarget, "Incremental: parsed {} new messages for {} (total: {})",
                 stored.new_messages, session_id,
                 static_cast<std::uint64_t>(start.message_count) + stored.new_messages);
  model::publish(state->app_events, model::SessionParsed{session_id, stored.message_count});
  co_return StoreOutcome{stored.message_count};
}

// Parses the bytes after the stored size, read through `file` (the
// descriptor whose mark was compared), and stores the messages they give.
// Gives the session's new message count when messages were stored.
boost::asio::awaitable<StoreOutcome> parse_incremental(
    std::filesystem::path path, SharedFile file, std::string file_path, std::string session_id,
    std::string parser_name, model::IncrementalStart start, SharedWatcherState state) {
  const auto offset = static_cast<std::uint64_t>(start.file_size);
  if (file->size() > offset && file->size() - offset > state->piece_limits.whole_parse_limit) {
    auto task =
        parse_incremental_in_pieces(path, file, file_path, session_id, parser_name, start, state);
    StoreOutcome outcome = co_await std::move(task);
    co_return outcome;
  }

  DeltaRead read;
  try {
    auto task = runtime::run_blocking(
        [parser_name, path, file, offset] { return read_delta(parser_name, path, *file, offset); });
    read = co_await std::move(task);
  } catch (const std::exception&) {
    co_return StoreOutcome{};  // the blocking job itself broke down
  }
  if (read.read_error) {
    report_delta_read_failure(*state, file_path, *read.read_error);
    co_return StoreOutcome{};
  }
  if (!read.parse || read.parse->parsed.messages.empty()) co_return StoreOutcome{};

  const std::uint64_t n = read.parse->parsed.messages.size();
  base::log_info(kTarget, "Incremental: parsed {} new messages for {} (total: {})", n, session_id,
                 static_cast<std::uint64_t>(start.message_count) + n);

  const std::uint64_t parsed_size = offset + read.parse->parsed_size;
  store::NewMessages batch{session_id,  path,      std::move(read.parse->parsed), start,
                           parsed_size, read.mark, std::move(read.modified)};
  std::uint64_t count = 0;
  try {
    auto task = store::store_new_messages(state->store, std::move(batch));
    count = co_await std::move(task);
  } catch (const base::ServiceError& e) {
    co_return report_incremental_store_failure(*state, file_path, session_id, base::failure_text(e),
                                               store::store_failure_may_pass(e));
  } catch (const std::exception& e) {
    co_return report_incremental_store_failure(*state, file_path, session_id, e.what(), false);
  }
  model::publish(state->app_events, model::SessionParsed{session_id, count});
  co_return StoreOutcome{count};
}

// The mark of a transcript seen shorter, taken for one run. It is put back
// when the run could not get as far as reading the file whole, so that a
// later run does.
class ShrunkMark {
 public:
  ShrunkMark(std::shared_ptr<ShrunkPaths> paths, std::filesystem::path path)
      : paths_(std::move(paths)), path_(std::move(path)), marked_(paths_->take(path_)) {}
  ~ShrunkMark() {
    if (marked_ && keep_) paths_->mark(path_);
  }
  ShrunkMark(const ShrunkMark&) = delete;
  ShrunkMark& operator=(const ShrunkMark&) = delete;

  bool marked() const { return marked_; }
  void keep() { keep_ = true; }

 private:
  std::shared_ptr<ShrunkPaths> paths_;
  std::filesystem::path path_;
  bool marked_;
  bool keep_ = false;
};

}  // namespace

boost::asio::awaitable<bool> process_file_event(std::filesystem::path path,
                                                SharedWatcherState state) {
  // Taken before the file is opened, so that this run reads the file as it
  // is after the writes that made it shorter.
  ShrunkMark shrunk(state->shrunk, path);
  if (!parser::is_session_file(path)) co_return false;
  base::log_debug(kTarget, "Processing file event: {}", base::path_to_text(path));

  const std::string file_path = base::path_to_text(path);
  std::optional<std::string> session_id = session_id_of(path);
  if (!session_id) co_return false;

  // The length, the mark compared and the bytes read on are all this one
  // descriptor's.
  OpenTranscript length;
  try {
    auto task = runtime::run_blocking([path] { return try_open_transcript(path); });
    length = co_await std::move(task);
  } catch (const std::exception&) {
    shrunk.keep();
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
  if (!length.file) {
    // A transcript that is gone is no news; one that is there but can't be
    // opened is told once, until it can be read again.
    const bool gone = length.error == ENOENT || length.error == ENOTDIR;
    if (!gone) shrunk.keep();
    if (!gone && state->unreadable->first_refusal(path)) {
      base::log_warn(kTarget, "Cannot read transcript {}: {}", path, std::strerror(length.error));
    }
    if (gone) {
      // A session stored from this transcript goes over to its copy, if any.
      auto offer = offer_copy_of_removed(path, *session_id, state);
      co_await std::move(offer);
    }
    co_return false;
  }
  state->unreadable->forget(path);
  const SharedFile file = std::move(length.file);
  const std::uint64_t current = file->size();

  const WatchRoot* root = find_watch_root(state->watch_roots, path);
  if (!root) co_return false;
  const std::string parser_name = root->parser_name;

  model::IncrementalStart start;
  try {
    auto task = store::read_start_point(state->store, *session_id);
    start = co_await std::move(task);
  } catch (const std::exception& e) {
    base::log_error(kTarget, "Failed to read stored state of {}: {}", *session_id, e.what());
    shrunk.keep();
    co_return false;
  }
  const std::int64_t S = start.file_size;
  const std::int64_t C = start.message_count;
  const auto N = static_cast<std::int64_t>(current);

  // One session id in two transcripts: the one stored first keeps it while
  // it exists; once it is gone, this one takes the session over.
  bool take_over = false;
  if (!start.file_path.empty() && start.file_path != file_path) {
    bool holder_exists = true;
    try {
      auto task = runtime::run_blocking(
          [holder = start.file_path] { return platform::is_regular_file_at(holder); });
      holder_exists = co_await std::move(task);
    } catch (const std::exception&) {
    }
    if (holder_exists) {
      warn_held_elsewhere(*state, path, *session_id, start.file_path);
      co_return false;
    }
    take_over = true;
  }
  state->held_elsewhere->forget(path);

  // A transcript replaced by other bytes (moved over, rewritten, edited in
  // place) no longer holds what was stored: it is read again whole. So is
  // one whose session was stored without a complete mark (by an older
  // version): nothing vouches for its stored bytes.
  bool replaced = false;
  bool unmarked = false;
  if (!take_over && S > 0 && N >= S) {
    if (!start.mark.complete()) {
      unmarked = true;
    } else {
      model::FileMark now;
      try {
        auto task = runtime::run_blocking([file, size = static_cast<std::uint64_t>(S)] {
          return platform::file_mark(*file, size);
        });
        now = co_await std::move(task);
      } catch (const std::exception&) {
        shrunk.keep();
        co_return false;
      }
      replaced = start.mark.differs_from(now);
    }
  }

  // A file the notifier saw getting shorter since it was last read was
  // truncated: its earlier bytes may differ, however long it is now.
  const bool seen_shorter = shrunk.marked() && S > 0;
  const bool read_whole = replaced || unmarked || take_over || seen_shorter;
  if (N == S && !read_whole) co_return false;
  if (S > 0 && N > S && !read_whole) {
    model::publish(
        state->app_events,
        model::SessionChanged{*session_id, file_path, static_cast<std::uint64_t>(S), current});
  }

  StoreOutcome outcome;
  if (N < S || S <= 0 || C <= 0 || read_whole) {
    if (N < S || seen_shorter) {
      base::log_info(kTarget, "File truncated for {}, full re-parse", *session_id);
    } else if (replaced) {
      base::log_info(kTarget, "Transcript of {} was replaced, full re-parse", *session_id);
    } else if (unmarked && C > 0) {
      base::log_info(kTarget,
                     "Session {} was stored without a mark of its transcript, full re-parse",
                     *session_id);
    } else if (take_over) {
      base::log_info(kTarget, "Session {} moves from {} to {}, full parse", *session_id,
                     start.file_path, file_path);
    }
    auto task = parse_and_store_file(path, file_path, *session_id, parser_name, state->store,
                                     state->app_events, state->piece_limits);
    outcome = co_await std::move(task);
    if (outcome.failed_for_now) shrunk.keep();
  } else {
    auto task = parse_incremental(path, file, file_path, *session_id, parser_name, start, state);
    outcome = co_await std::move(task);
  }
  if (outcome.held_by) warn_held_elsewhere(*state, path, *session_id, *outcome.held_by);
  if (!outcome.count || !state->after_parse) co_return outcome.failed_for_now;
  auto hand_over = state->after_parse(*session_id, *outcome.count);
  co_await std::move(hand_over);
  co_return false;
}

}  // namespace ormelk::watcher
