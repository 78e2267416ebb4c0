#include "store/ingest.hpp"

#include <algorithm>
#include <exception>
#include <tuple>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "db/blocking.hpp"
#include "db/session_store.hpp"
#include "platform/file_stat.hpp"
#include "runtime/blocking.hpp"
#include "store/db_ingest.hpp"

namespace ormelk::store {
namespace fs = std::filesystem;

namespace {

// Folder text and name of the in-memory project of a transcript: its own
// folder, named as on disk ("unknown" without a usable last component).
std::pair<std::string, std::string> ephemeral_project_of(const fs::path& file) {
  fs::path folder = file.parent_path();
  std::string folder_text = folder.empty() ? std::string() : base::path_to_text(folder);
  std::string name = folder.filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) name = "unknown";
  return {std::move(folder_text), std::move(name)};
}

std::vector<ephemeral::EphemeralMessage> to_ephemeral(
    const std::vector<model::ParsedMessage>& messages, std::int64_t sequence_base,
    std::int64_t offset_base) {
  std::vector<ephemeral::EphemeralMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    ephemeral::EphemeralMessage e = ephemeral::clone_parsed_message(m);
    e.sequence_num = sequence_base + static_cast<std::int64_t>(m.line_index);
    e.byte_offset = offset_base + m.byte_offset;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

boost::asio::awaitable<model::IncrementalStart> read_start_point(SharedSessionStore store,
                                                                 std::string session_id) {
  if (const auto* database = store->database()) {
    auto task = read_start(*database, std::move(session_id));
    model::IncrementalStart start = co_await std::move(task);
    co_return start;
  }
  co_return (*store->in_memory())->ephemeral_session_state(session_id);
}

boost::asio::awaitable<std::vector<StoredSize>> stored_transcript_sizes(SharedSessionStore store) {
  const auto* database = store->database();
  if (database == nullptr) co_return std::vector<StoredSize>{};
  auto job = [](db::Connection& connection) {
    std::vector<StoredSize> out;
    for (auto& row : db::list_stored_transcript_sizes(connection)) {
      out.push_back({fs::path(std::move(row.file_path)),
                     static_cast<std::uint64_t>(std::max<std::int64_t>(row.file_size, 0))});
    }
    return out;
  };
  auto task = db::run_db_read_blocking(**database, std::move(job));
  std::vector<StoredSize> sizes = co_await std::move(task);
  co_return sizes;
}

boost::asio::awaitable<std::optional<std::string>> store_whole_session(SharedSessionStore store,
                                                                       WholeSession session) {
  const std::uint64_t message_count = session.parsed.messages.size();
  if (const auto* database = store->database()) {
    std::string now = base::now_rfc3339();
    // A failure of the pool job itself goes to the caller as it is.
    auto stamp_task = runtime::run_blocking([path = session.path, size = session.parsed_size] {
      return std::pair(platform::file_modified_rfc3339(path), platform::file_mark(path, size));
    });
    auto [stamp, mark] = co_await std::move(stamp_task);
    db::StoreSessionRequest request;
    request.mark = mark;
    request.session_id = session.session_id;
    request.file_path = session.file_path;
    request.path = session.path;
    request.ai_tool = session.ai_tool;
    request.title = session.parsed.title;
    request.duration_ms = session.parsed.duration_ms;
    request.created_at = session.parsed.started_at.value_or(now);
    request.indexed_at = now;
    request.message_count = message_count;
    request.has_code = session.parsed.has_code;
    request.has_errors = session.parsed.has_errors;
    // The stored size marks the end of what was parsed, not the file's
    // length: bytes written after the read are read by the next change.
    request.file_size = static_cast<std::int64_t>(session.parsed_size);
    request.file_modified = stamp.modified;
    request.messages = std::move(session.parsed.messages);
    auto store_task = store_session(*database, std::move(request));
    std::optional<std::string> project_id = co_await std::move(store_task);
    if (project_id) {
      base::log_info("ormelk::watcher::storage", "Stored session {} with {} messages in project {}",
                     session.session_id, message_count, *project_id);
    }
    co_return project_id;
  }

  const auto& memory = *store->in_memory();
  auto mark_task = runtime::run_blocking([path = session.path, size = session.parsed_size] {
    return platform::file_mark(path, size);
  });
  model::FileMark mark = co_await std::move(mark_task);
  auto [folder_text, name] = ephemeral_project_of(session.path);
  std::string project_id = memory->get_or_create_ephemeral_project(folder_text, name);
  // A session stored from another transcript that still exists is kept.
  memory->insert_ephemeral_session(
      session.session_id, project_id, session.file_path, session.ai_tool, session.parsed.title,
      message_count, session.parsed_size, session.parsed.has_code, session.parsed.has_errors,
      to_ephemeral(session.parsed.messages, 0, 0), mark,
      [](const std::string& stored_path) { return !platform::is_regular_file_at(stored_path); });
  co_return project_id;
}

bool stores_in_pieces(const SharedSessionStore&) { return true; }

namespace {

// A transcript read in pieces for the in-memory store: its messages as the
// store keeps them (no search text), collected piece by piece.
struct PiecesRead {
  std::vector<ephemeral::EphemeralMessage> messages;
  std::uint64_t message_count = 0;
  model::ParsedSession totals;
  std::uint64_t consumed = 0;
  model::FileMark mark;
};

PiecesRead read_pieces(parser::TranscriptPieces& pieces, const fs::path& path) {
  PiecesRead out;
  std::vector<model::ParsedMessage> batch;
  auto collect = [&] {
    out.messages.clear();
    while (pieces.next(batch)) {
      for (const auto& m : batch) out.messages.push_back(ephemeral::clone_parsed_message(m));
      batch.clear();
    }
  };
  collect();
  if (pieces.needs_second_pass()) {
    pieces.restart();
    collect();
  }
  out.message_count = out.messages.size();
  out.totals = pieces.totals();
  out.consumed = pieces.consumed_size();
  out.mark = platform::file_mark(path, out.consumed);
  return out;
}

boost::asio::awaitable<std::optional<StoredTranscript>> store_pieces_in_memory(
    const std::shared_ptr<ephemeral::EphemeralStore>& memory, PiecewiseSession session) {
  auto task = runtime::run_blocking(
      [pieces = session.pieces, path = session.path] { return read_pieces(*pieces, path); });
  PiecesRead read = co_await std::move(task);
  auto [folder_text, name] = ephemeral_project_of(session.path);
  std::string project_id = memory->get_or_create_ephemeral_project(folder_text, name);
  memory->insert_ephemeral_session(
      session.session_id, project_id, session.file_path, session.ai_tool, read.totals.title,
      read.message_count, read.consumed, read.totals.has_code, read.totals.has_errors,
      std::move(read.messages), read.mark,
      [](const std::string& stored_path) { return !platform::is_regular_file_at(stored_path); });
  co_return StoredTranscript{std::move(project_id), read.message_count};
}

}  // namespace

boost::asio::awaitable<std::optional<StoredTranscript>> store_session_in_pieces(
    SharedSessionStore store, PiecewiseSession session) {
  const auto* database = store->database();
  if (database == nullptr) {
    auto task = store_pieces_in_memory(*store->in_memory(), std::move(session));
    std::optional<StoredTranscript> stored = co_await std::move(task);
    co_return stored;
  }
  std::string now = base::now_rfc3339();
  auto stamp_task = runtime::run_blocking(
      [path = session.path] { return platform::file_modified_rfc3339(path); });
  platform::FileStamp stamp = co_await std::move(stamp_task);
  db::PiecewiseStoreRequest request;
  request.session_id = session.session_id;
  request.file_path = session.file_path;
  request.path = session.path;
  request.ai_tool = session.ai_tool;
  request.default_created_at = now;
  request.indexed_at = now;
  request.file_modified = stamp.modified;
  auto store_task = store_pieces(*database, std::move(request), std::move(session.pieces));
  std::optional<db::StoredPieces> stored = co_await std::move(store_task);
  if (!stored) co_return std::nullopt;
  co_return StoredTranscript{std::move(stored->project_id), stored->message_count};
}

boost::asio::awaitable<std::uint64_t> store_new_messages(SharedSessionStore store,
                                                         NewMessages batch) {
  const std::int64_t sequence_base = batch.start.max_sequence + 1;
  const std::int64_t offset_base = batch.start.file_size;
  if (const auto* database = store->database()) {
    platform::FileStamp stamp;
    model::FileMark mark;
    try {
      auto task = runtime::run_blocking([path = batch.path, size = batch.parsed_size] {
        return std::pair(platform::file_modified_rfc3339(path), platform::file_mark(path, size));
      });
      std::tie(stamp, mark) = co_await std::move(task);
    } catch (const std::exception&) {
      // Stored without a modification time or mark.
    }
    const std::uint64_t count =
        static_cast<std::uint64_t>(batch.start.message_count) + batch.parsed.messages.size();
    db::IncrementalStoreRequest request;
    request.session_id = batch.session_id;
    request.messages = std::move(batch.parsed.messages);
    request.message_count = count;
    request.file_size = static_cast<std::int64_t>(batch.parsed_size);
    request.file_modified = stamp.modified;
    request.mark = mark;
    request.has_code = batch.parsed.has_code;
    request.has_errors = batch.parsed.has_errors;
    request.indexed_at = base::now_rfc3339();
    request.sequence_base = sequence_base;
    request.offset_base = offset_base;
    auto store_task = store_messages(*database, std::move(request));
    co_await std::move(store_task);
    co_return count;
  }

  const auto& memory = *store->in_memory();
  auto mark_task = runtime::run_blocking(
      [path = batch.path, size = batch.parsed_size] { return platform::file_mark(path, size); });
  model::FileMark mark = co_await std::move(mark_task);
  std::uint64_t count = memory->append_ephemeral_messages(
      batch.session_id, to_ephemeral(batch.parsed.messages, sequence_base, offset_base),
      batch.parsed_size, batch.parsed.has_code, batch.parsed.has_errors, mark);
  co_return count;
}

bool store_failure_may_pass(const std::exception& error) noexcept {
  switch (db::primary_sqlite_code(error)) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
      return true;
    default:
      return false;
  }
}

}  // namespace ormelk::store
