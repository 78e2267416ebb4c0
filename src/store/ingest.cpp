/*
 * Takes parsed or still unread transcripts and stores them in whichever kind of store is in use.
 * Each step asks the store for its database: if there is one, it fills a request and awaits a job
 * from db_ingest, otherwise it works on the in-memory store directly. An append starts from what
 * read_start_point returned, because the stored size and largest sequence number become the bases
 * added to the new messages' positions. Piecewise input takes the same two branches, but its
 * totals, size and mark are known only once the last piece has been read.
 */
#include "store/ingest.hpp"

#include <algorithm>
#include <exception>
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
  // A file in /work/demo gives the pair "/work/demo" and "demo". A bare file name has no parent
  // and gives an empty folder text with "unknown"; a file directly under the root also gets
  // "unknown", since the root has no last component.
  fs::path folder = file.parent_path();
  std::string folder_text = folder.empty() ? std::string() : base::path_to_text(folder);
  std::string name = folder.filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) name = "unknown";
  return {std::move(folder_text), std::move(name)};
}

// Adds `messages` to `tail` as the in-memory store keeps them (no search
// text), with sequence numbers and offsets rebased; only the ones the tail
// keeps are copied.
void add_to_tail(ephemeral::MessageTail& tail, const std::vector<model::ParsedMessage>& messages,
                 std::int64_t sequence_base, std::int64_t offset_base) {
  tail.add(messages.size(), [&](std::size_t i) {
    const model::ParsedMessage& m = messages[i];
    ephemeral::EphemeralMessage e = ephemeral::clone_parsed_message(m);
    // With a sequence base of 42 and an offset base of 1000, a message at line index 2 and offset
    // 40 becomes sequence 44 at offset 1040.
    e.sequence_num = sequence_base + static_cast<std::int64_t>(m.line_index);
    e.byte_offset = offset_base + m.byte_offset;
    return e;
  });
}

}  // namespace

boost::asio::awaitable<model::IncrementalStart> read_start_point(SharedSessionStore store,
                                                                 std::string session_id) {
  // A null pointer here means the store is the in-memory one; the other steps choose their branch
  // the same way.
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
      // A negative stored size is raised to 0 before the cast, which would otherwise turn -1 into
      // the largest 64-bit value.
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
  // Counted before the messages are moved into the request, since the log line and the in-memory
  // branch still need the number.
  const std::uint64_t message_count = session.parsed.messages.size();
  if (const auto* database = store->database()) {
    std::string now = base::now_rfc3339();
    db::StoreSessionRequest request;
    request.mark = session.mark;
    request.session_id = session.session_id;
    request.file_path = session.file_path;
    request.path = session.path;
    request.ai_tool = session.ai_tool;
    request.title = session.parsed.title;
    request.duration_ms = session.parsed.duration_ms;
    // A transcript without a start time is dated with the same instant that goes into indexed_at,
    // as both come from one reading of the clock.
    request.created_at = session.parsed.started_at.value_or(now);
    request.indexed_at = now;
    request.message_count = message_count;
    request.has_code = session.parsed.has_code;
    request.has_errors = session.parsed.has_errors;
    // The stored size marks the end of what was parsed, not the file's
    // length: bytes written after the read are read by the next change.
    request.file_size = static_cast<std::int64_t>(session.parsed_size);
    request.file_modified = session.modified;
    request.messages = std::move(session.parsed.messages);
    auto store_task = store_session(*database, std::move(request));
    std::optional<std::string> project_id = co_await std::move(store_task);
    // No project id means the session was skipped, so nothing is logged and the empty result goes
    // to the caller.
    if (project_id) {
      base::log_info("ormelk::watcher::storage", "Stored session {} with {} messages in project {}",
                     session.session_id, message_count, *project_id);
    }
    co_return project_id;
  }

  const auto& memory = *store->in_memory();
  auto [folder_text, name] = ephemeral_project_of(session.path);
  std::string project_id = memory->get_or_create_ephemeral_project(folder_text, name);
  // The tail limits only the messages held. The session is still given the full parsed count, so
  // with a cap of 200 a transcript of 500 messages is recorded as having 500.
  ephemeral::MessageTail kept(memory->max_messages_per_session());
  // Both bases are 0 because a whole transcript's line indexes and offsets already count from the
  // start of the file.
  add_to_tail(kept, session.parsed.messages, 0, 0);
  // A session stored from another transcript that still exists is kept.
  memory->insert_ephemeral_session(
      session.session_id, project_id, session.file_path, session.ai_tool, session.parsed.title,
      message_count, session.parsed_size, session.parsed.has_code, session.parsed.has_errors,
      kept.take(), session.mark,
      [](const std::string& stored_path) { return !platform::is_regular_file_at(stored_path); });
  co_return project_id;
}

bool stores_in_pieces(const SharedSessionStore&) { return true; }

namespace {

// A transcript read in pieces for the in-memory store: the messages the
// store keeps of it (no search text), collected piece by piece.
struct PiecesRead {
  // The zero capacity is a placeholder: read_pieces puts in a tail with the real cap before the
  // first piece is added.
  ephemeral::MessageTail messages{0};
  std::uint64_t message_count = 0;
  model::ParsedSession totals;
  std::uint64_t consumed = 0;
  model::FileMark mark;
};

// Reads every piece (twice when the parse asks for it), keeping the last
// `cap` messages, with sequence numbers and offsets rebased on `start`'s
// stored ones; the mark is taken from `file` at the stored size plus what
// the pieces consumed.
PiecesRead read_pieces(parser::TranscriptPieces& pieces, const SharedFile& file, std::uint64_t cap,
                       std::int64_t sequence_base, std::int64_t offset_base) {
  PiecesRead out;
  std::vector<model::ParsedMessage> batch;
  auto collect = [&] {
    // Each pass starts with a new tail; otherwise a second pass would add every message again and
    // double the count.
    out.messages = ephemeral::MessageTail(cap);
    while (pieces.next(batch)) {
      add_to_tail(out.messages, batch, sequence_base, offset_base);
      // The piece's messages and their room go before the next piece is
      // parsed, not after.
      batch = std::vector<model::ParsedMessage>();
    }
  };
  collect();
  // This can be asked only after a full pass. The totals and the consumed size are read further
  // down, so they describe the last pass made.
  if (pieces.needs_second_pass()) {
    pieces.restart();
    collect();
  }
  out.message_count = out.messages.count();
  out.totals = pieces.totals();
  out.consumed = pieces.consumed_size();
  // Consumed bytes count from where the pieces began, so the stored size is added: 1000 stored and
  // 250 consumed put the mark at 1250. Without a descriptor the mark keeps its default value.
  if (file)
    out.mark = platform::file_mark(*file, static_cast<std::uint64_t>(offset_base) + out.consumed);
  return out;
}

// `memory` is a reference, so the caller must keep the store alive across the suspension;
// store_session_in_pieces does, by holding it in its own frame while it awaits.
boost::asio::awaitable<std::optional<StoredTranscript>> store_pieces_in_memory(
    const std::shared_ptr<ephemeral::EphemeralStore>& memory, PiecewiseSession session) {
  // The job holds its own shared pointers to the pieces and the descriptor, and the cap is read
  // before it starts, so it never touches the store from the pool.
  auto task = runtime::run_blocking(
      [pieces = session.pieces, file = session.file, cap = memory->max_messages_per_session()] {
        return read_pieces(*pieces, file, cap, 0, 0);
      });
  PiecesRead read = co_await std::move(task);
  // The project is created only after the whole read has succeeded, so a read that throws leaves
  // no empty project behind.
  auto [folder_text, name] = ephemeral_project_of(session.path);
  std::string project_id = memory->get_or_create_ephemeral_project(folder_text, name);
  memory->insert_ephemeral_session(
      session.session_id, project_id, session.file_path, session.ai_tool, read.totals.title,
      read.message_count, read.consumed, read.totals.has_code, read.totals.has_errors,
      read.messages.take(), read.mark,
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
  db::PiecewiseStoreRequest request;
  request.session_id = session.session_id;
  request.file_path = session.file_path;
  request.path = session.path;
  request.ai_tool = session.ai_tool;
  // Only a default, because the transcript has not been read yet and its own start time is still
  // unknown.
  request.default_created_at = now;
  request.indexed_at = now;
  request.file_modified = session.modified;
  // Title, flags, message count and size are not set in this request, unlike in
  // store_whole_session. The job has to find them from the pieces and the descriptor.
  request.file = session.file;
  auto store_task = store_pieces(*database, std::move(request), std::move(session.pieces));
  std::optional<db::StoredPieces> stored = co_await std::move(store_task);
  if (!stored) co_return std::nullopt;
  co_return StoredTranscript{std::move(stored->project_id), stored->message_count};
}

boost::asio::awaitable<std::uint64_t> store_new_messages(SharedSessionStore store,
                                                         NewMessages batch) {
  // A session that is not stored has a largest sequence of -1, so its messages start at 0; after a
  // largest sequence of 41 the next message gets 42.
  const std::int64_t sequence_base = batch.start.max_sequence + 1;
  const std::int64_t offset_base = batch.start.file_size;
  if (const auto* database = store->database()) {
    // Must be computed before the messages are moved out below. With 40 stored and 3 new, the
    // request and the result both carry 43.
    const std::uint64_t count =
        static_cast<std::uint64_t>(batch.start.message_count) + batch.parsed.messages.size();
    db::IncrementalStoreRequest request;
    request.session_id = batch.session_id;
    request.messages = std::move(batch.parsed.messages);
    request.message_count = count;
    // Already counted from the start of the file, so unlike the message offsets it must not have
    // the offset base added.
    request.file_size = static_cast<std::int64_t>(batch.parsed_size);
    request.file_modified = batch.modified;
    request.mark = batch.mark;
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
  ephemeral::MessageTail kept(memory->max_messages_per_session());
  add_to_tail(kept, batch.parsed.messages, sequence_base, offset_base);
  // The count returned here is the one the in-memory store reports, not one worked out from
  // batch.start as in the database branch.
  std::uint64_t count =
      memory->append_ephemeral_messages(batch.session_id, std::move(kept), batch.parsed_size,
                                        batch.parsed.has_code, batch.parsed.has_errors, batch.mark);
  co_return count;
}

boost::asio::awaitable<StoredAppend> store_new_pieces(SharedSessionStore store, NewPieces batch) {
  const std::int64_t sequence_base = batch.start.max_sequence + 1;
  const std::int64_t offset_base = batch.start.file_size;
  const auto stored_count = static_cast<std::uint64_t>(batch.start.message_count);
  if (const auto* database = store->database()) {
    db::IncrementalPiecesRequest request;
    request.session_id = batch.session_id;
    // This is the count before the append, whereas store_new_messages sends the total after it:
    // how many messages the bytes hold is known only once the job has parsed them.
    request.message_count = stored_count;
    request.file_modified = batch.modified;
    request.indexed_at = base::now_rfc3339();
    request.sequence_base = sequence_base;
    request.offset_base = offset_base;
    request.file = batch.file;
    auto task = store_appended_pieces(*database, std::move(request), std::move(batch.pieces));
    const std::uint64_t n = co_await std::move(task);
    // With 40 stored, 3 new messages give 3 and 43, and none gives 0 and 40.
    co_return StoredAppend{n, n == 0 ? stored_count : stored_count + n};
  }

  const auto& memory = *store->in_memory();
  auto task =
      runtime::run_blocking([pieces = batch.pieces, file = batch.file,
                             cap = memory->max_messages_per_session(), sequence_base, offset_base] {
        return read_pieces(*pieces, file, cap, sequence_base, offset_base);
      });
  PiecesRead read = co_await std::move(task);
  // Leaving before the append keeps the stored size and mark as they were, so a later append
  // starts again from the same offset and rereads these bytes.
  if (read.message_count == 0) co_return StoredAppend{0, stored_count};
  // The size passed on is counted from the start of the file, so the consumed bytes are added to
  // the stored size, matching the position at which read_pieces took the mark.
  std::uint64_t count =
      memory->append_ephemeral_messages(batch.session_id, std::move(read.messages),
                                        static_cast<std::uint64_t>(offset_base) + read.consumed,
                                        read.totals.has_code, read.totals.has_errors, read.mark);
  co_return StoredAppend{read.message_count, count};
}

bool store_failure_may_pass(const std::exception& error) noexcept {
  // Only the primary SQLite code decides, not the message text. Any other code, a constraint
  // failure for example, falls to the default and is reported as lasting.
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
