#include "db/session_store.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "db/binding.hpp"
#include "db/columns.hpp"
#include "db/connection.hpp"
#include "db/instance.hpp"
#include "db/message_rows.hpp"
#include "parser/timestamp.hpp"
#include "platform/file_stat.hpp"

namespace ormelk::db {
namespace {

namespace fs = std::filesystem;
using model::ParsedMessage;

constexpr const char* kLogTarget = "ormelk::watcher::storage";

constexpr const char* kSessionUpsert =
    "INSERT INTO sessions (id, project_id, file_path, title, ai_tool, message_count, "
    "duration_ms, has_code, has_errors, file_size, file_modified, created_at, indexed_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
    "ON CONFLICT(id) DO UPDATE SET ai_tool = ?5, message_count = ?6, duration_ms = ?7, "
    "has_code = ?8, has_errors = ?9, file_size = ?10, file_modified = ?11, indexed_at = ?13, "
    "project_id = CASE WHEN file_path = ?3 THEN project_id ELSE ?2 END, file_path = ?3";

// The mark of the stored bytes, written by every store once its size is known.
constexpr const char* kSessionMark =
    "UPDATE sessions SET file_inode = ?1, file_birth_time = ?2, file_head_hash = ?3, "
    "file_tail_hash = ?4 WHERE id = ?5";

constexpr const char* kSessionHolder = "SELECT file_path FROM sessions WHERE id = ?";

constexpr const char* kSessionExists = "SELECT 1 FROM sessions WHERE id = ?";
constexpr const char* kStoredSizes = "SELECT file_path, COALESCE(file_size, 0) FROM sessions";

// The totals of a piecewise store, written once its messages are in; ?6 says
// the row is new, and only a new row takes the title and start.
constexpr const char* kSessionTotals =
    "UPDATE sessions SET message_count = ?1, duration_ms = ?2, has_code = ?3, has_errors = ?4, "
    "file_size = ?5, title = CASE WHEN ?6 THEN ?7 ELSE title END, "
    "created_at = CASE WHEN ?6 THEN ?8 ELSE created_at END WHERE id = ?9";

constexpr const char* kDeleteMessages = "DELETE FROM session_messages WHERE session_id = ?";

// ?8 is the active time the new messages add; NULL leaves duration_ms as it
// is, so the duration is only ever raised.
constexpr const char* kSessionUpdate =
    "UPDATE sessions SET message_count = ?1, file_size = ?2, file_modified = ?3, "
    "has_code = has_code OR ?4, has_errors = has_errors OR ?5, indexed_at = ?6, "
    "duration_ms = CASE WHEN ?8 IS NULL THEN duration_ms ELSE COALESCE(duration_ms, 0) + ?8 END "
    "WHERE id = ?7";

// Timestamps of the stored messages that count for the duration, the last
// written first.
constexpr const char* kLastWrittenTimestamps =
    "SELECT timestamp FROM session_messages WHERE session_id = ? AND role <> 'system' "
    "ORDER BY sequence_num DESC";
// The same, the greatest text first, read along the (session_id, timestamp)
// index so that the first rows answer.
constexpr const char* kGreatestTimestamps =
    "SELECT timestamp FROM session_messages INDEXED BY idx_messages_timestamp "
    "WHERE session_id = ? AND role <> 'system' ORDER BY timestamp DESC";

constexpr const char* kProjectLookup = "SELECT id FROM projects WHERE folder_path = ?";

constexpr const char* kProjectInsert =
    "INSERT INTO projects (id, name, folder_path, auto_sync, created_at, updated_at) "
    "VALUES (?, ?, ?, 1, datetime('now'), datetime('now'))";

// The folder's last component when it is valid UTF-8 and not empty.
std::optional<std::string> folder_name(const fs::path& folder) {
  std::string name = folder.filename().native();
  if (name.empty() || !base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::optional<std::int64_t> to_int64(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

// value + base, or nothing when the sum leaves the signed 64-bit range.
std::optional<std::int64_t> offset_by(std::uint64_t value, std::int64_t base) {
  const std::optional<std::int64_t> signed_value = to_int64(value);
  std::int64_t sum = 0;
  if (!signed_value || __builtin_add_overflow(*signed_value, base, &sum)) return std::nullopt;
  return sum;
}
std::optional<std::int64_t> offset_by(std::int64_t value, std::int64_t base) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(value, base, &sum)) return std::nullopt;
  return sum;
}

// The failure of a storing step: the step's text, SQLite's result code when
// SQLite reported it.
[[noreturn]] void fail(std::string text, int sqlite_code = -1) {
  throw base::ServiceError::database(std::move(text), sqlite_code);
}
[[noreturn]] void fail(std::string_view step, const SQLite::Exception& error) {
  fail(fmt::format("{}: {}", step, error.what()), error.getErrorCode());
}

// The instant of the first row of `sql` whose timestamp reads as a
// date-time.
std::optional<std::int64_t> first_instant(SQLite::Database& connection, const char* sql,
                                          const std::string& session_id) {
  SQLite::Statement select(connection, sql);
  select.bindNoCopy(1, session_id);
  while (select.executeStep()) {
    if (!select.getColumn(0).isText()) continue;
    if (auto ms = parser::rfc3339_unix_millis(select.getColumn(0).getString())) return ms;
  }
  return std::nullopt;
}

// The latest instant among the stored messages that count for the duration
// (not a system message, a timestamp that reads as a date-time), which need
// not be the last one written: a message may carry an earlier stamp than
// the one before it. Stamps of one shape and offset, as the coding tool
// writes them (UTC, milliseconds), order as text, so the greatest text is
// the latest of them; the last written one stands in for stamps of other
// shapes.
std::optional<std::int64_t> latest_stored_instant(SQLite::Database& connection,
                                                  const std::string& session_id) {
  const std::optional<std::int64_t> greatest =
      first_instant(connection, kGreatestTimestamps, session_id);
  const std::optional<std::int64_t> last =
      first_instant(connection, kLastWrittenTimestamps, session_id);
  if (greatest && last) return std::max(*greatest, *last);
  return greatest ? greatest : last;
}

// latest_stored_instant, failing as the session's update.
std::optional<std::int64_t> stored_anchor(SQLite::Database& connection,
                                          const std::string& session_id) {
  try {
    return latest_stored_instant(connection, session_id);
  } catch (const SQLite::Exception& e) {
    fail("Failed to update session", e);
  }
}

// Adds the instants of `messages` that count for the duration (not a system
// message, a timestamp that reads as a date-time) to `out`.
void add_instants(const std::vector<ParsedMessage>& messages, std::vector<std::int64_t>& out) {
  for (const ParsedMessage& message : messages) {
    if (message.role == "system") continue;
    if (auto ms = parser::rfc3339_unix_millis(message.timestamp)) out.push_back(*ms);
  }
}

// The active time that new messages' `instants` add after the stored ones,
// measured from `anchor`, the latest stored instant; an instant before it
// falls between stored ones, where it changes a full parse's total only by
// splitting a gap above the limit, and is left out. None when fewer than two
// instants take part, so that a duration still unknown stays unknown.
std::optional<std::int64_t> added_duration_ms(std::optional<std::int64_t> anchor,
                                              std::vector<std::int64_t> instants) {
  if (anchor) {
    std::erase_if(instants, [&](std::int64_t ms) { return ms < *anchor; });
    instants.push_back(*anchor);
  }
  if (instants.size() < 2) return std::nullopt;
  std::sort(instants.begin(), instants.end());
  return parser::active_duration_ms(instants);
}

std::string join(const std::vector<std::string_view>& pieces, std::size_t from, std::size_t to,
                 char separator) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(separator);
    out.append(pieces[i]);
  }
  return out;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);
}

// The last component of an absolute path text, trailing separators ignored;
// nothing for the root and for a last component "..".
std::optional<std::string> last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return std::string(name);
}

SQLite::Transaction begin_immediate(SQLite::Database& connection) {
  try {
    return SQLite::Transaction(connection, SQLite::TransactionBehavior::IMMEDIATE);
  } catch (const SQLite::Exception& e) {
    fail("Failed to begin transaction", e);
  }
}

void delete_messages(SQLite::Database& connection, const std::string& session_id) {
  try {
    SQLite::Statement remove(connection, kDeleteMessages);
    remove.bindNoCopy(1, session_id);
    remove.exec();
  } catch (const SQLite::Exception& e) {
    fail("Failed to delete old messages", e);
  }
}

// The one prepared insert (or, for a second pass, update) of a whole store,
// for messages whose sequence number is their line index and whose offsets
// are positions in the file.
class MessageWrite {
 public:
  MessageWrite(SQLite::Database& connection, const std::string& session_id,
               const char* sql = kInsertMessageRow)
      : session_id_(session_id), updates_(sql == kUpdateMessageRow) {
    try {
      statement_ = std::make_unique<SQLite::Statement>(connection, sql);
    } catch (const SQLite::Exception& e) {
      fail("Failed to insert message", e);
    }
  }

  void add(const ParsedMessage& message) {
    const std::optional<std::int64_t> sequence = to_int64(message.line_index);
    if (!sequence) {
      fail(fmt::format("Failed to insert message {}: integer out of range", message.line_index));
    }
    int changed = 0;
    try {
      bind_message_row(*statement_, session_id_, *sequence, message.byte_offset,
                       message.byte_length, message);
      changed = statement_->exec();
      statement_->reset();
    } catch (const SQLite::Exception& e) {
      fail(fmt::format("Failed to insert message {}", *sequence), e);
    }
    if (updates_ && changed != 1) {
      fail(fmt::format("Failed to insert message {}: no row to update", *sequence));
    }
  }

  // Finalizes the statement, which must go before the commit.
  void close() { statement_.reset(); }

 private:
  const std::string& session_id_;
  const bool updates_;
  std::unique_ptr<SQLite::Statement> statement_;
};

void commit(SQLite::Transaction& transaction, const char* step = "Failed to commit session") {
  try {
    transaction.commit();
  } catch (const SQLite::Exception& e) {
    fail(step, e);
  }
}

// The counters an append writes to the sessions row.
struct Counters {
  std::uint64_t message_count = 0;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> file_modified;
  bool has_code = false;
  bool has_errors = false;
  std::string indexed_at;
  std::optional<std::int64_t> added_duration_ms;
};

void update_counters(SQLite::Database& connection, const std::string& session_id,
                     const Counters& counters) {
  const std::optional<std::int64_t> count = to_int64(counters.message_count);
  if (!count) fail("Failed to update session: message count out of range");
  try {
    SQLite::Statement update(connection, kSessionUpdate);
    update.bind(1, *count);
    bind_optional(update, 2, counters.file_size);
    bind_optional(update, 3, counters.file_modified);
    update.bind(4, counters.has_code ? 1 : 0);
    update.bind(5, counters.has_errors ? 1 : 0);
    update.bindNoCopy(6, counters.indexed_at);
    update.bindNoCopy(7, session_id);
    bind_optional(update, 8, counters.added_duration_ms);
    update.exec();
  } catch (const SQLite::Exception& e) {
    fail("Failed to update session", e);
  }
}

// The one prepared insert (or, for a second pass, update) of appended
// messages, whose sequence numbers and offsets are rebased on the stored
// ones.
class AppendedRows {
 public:
  AppendedRows(SQLite::Database& connection, const std::string& session_id,
               std::int64_t sequence_base, std::int64_t offset_base,
               const char* sql = kInsertMessageRowOrIgnore)
      : session_id_(session_id),
        sequence_base_(sequence_base),
        offset_base_(offset_base),
        updates_(sql == kUpdateMessageRow) {
    try {
      statement_ = std::make_unique<SQLite::Statement>(connection, sql);
    } catch (const SQLite::Exception& e) {
      fail("Failed to insert message", e);
    }
  }

  void add(const ParsedMessage& message) {
    const std::optional<std::int64_t> sequence = offset_by(message.line_index, sequence_base_);
    const std::optional<std::int64_t> offset = offset_by(message.byte_offset, offset_base_);
    if (!sequence || !offset) fail("Failed to insert message: integer out of range");
    int changed = 0;
    try {
      bind_message_row(*statement_, session_id_, *sequence, *offset, message.byte_length, message);
      changed = statement_->exec();
      statement_->reset();
    } catch (const SQLite::Exception& e) {
      fail("Failed to insert message", e);
    }
    if (updates_ && changed != 1) fail("Failed to insert message: no row to update");
  }

  // Finalizes the statement, which must go before the commit.
  void close() { statement_.reset(); }

 private:
  const std::string& session_id_;
  const std::int64_t sequence_base_;
  const std::int64_t offset_base_;
  const bool updates_;
  std::unique_ptr<SQLite::Statement> statement_;
};

bool session_exists(SQLite::Database& connection, const std::string& session_id) {
  try {
    SQLite::Statement select(connection, kSessionExists);
    select.bindNoCopy(1, session_id);
    return select.executeStep();
  } catch (const SQLite::Exception& e) {
    fail("Failed to insert session", e);
  }
}

// The sessions row of a piecewise store before its messages are read: the
// upsert of a whole store without the totals, which kSessionTotals writes
// last.
void upsert_session_shell(SQLite::Database& connection, const PiecewiseStoreRequest& request,
                          const std::string& project) {
  try {
    SQLite::Statement upsert(connection, kSessionUpsert);
    upsert.bindNoCopy(1, request.session_id);
    upsert.bindNoCopy(2, project);
    upsert.bindNoCopy(3, request.file_path);
    upsert.bind(4);
    upsert.bindNoCopy(5, request.ai_tool);
    upsert.bind(6, static_cast<std::int64_t>(0));
    upsert.bind(7);
    upsert.bind(8, 0);
    upsert.bind(9, 0);
    upsert.bind(10);
    bind_optional(upsert, 11, request.file_modified);
    upsert.bindNoCopy(12, request.default_created_at);
    upsert.bindNoCopy(13, request.indexed_at);
    upsert.exec();
  } catch (const SQLite::Exception& e) {
    fail("Failed to insert session", e);
  }
}

void write_session_totals(SQLite::Database& connection, const PiecewiseStoreRequest& request,
                          bool new_row, std::uint64_t message_count,
                          const parser::TranscriptPieces& pieces) {
  const std::optional<std::int64_t> count = to_int64(message_count);
  const std::optional<std::int64_t> size = to_int64(pieces.consumed_size());
  if (!count) fail("Failed to insert session: message count out of range");
  const model::ParsedSession totals = pieces.totals();
  try {
    SQLite::Statement update(connection, kSessionTotals);
    update.bind(1, *count);
    bind_optional(update, 2, totals.duration_ms);
    update.bind(3, totals.has_code ? 1 : 0);
    update.bind(4, totals.has_errors ? 1 : 0);
    bind_optional(update, 5, size);
    update.bind(6, new_row ? 1 : 0);
    bind_optional(update, 7, totals.title);
    update.bind(8, totals.started_at.value_or(request.default_created_at));
    update.bindNoCopy(9, request.session_id);
    update.exec();
  } catch (const SQLite::Exception& e) {
    fail("Failed to insert session", e);
  }
}

// Reads, parses and writes every piece; the number of messages written.
std::uint64_t write_pieces(parser::TranscriptPieces& pieces, MessageWrite& insert) {
  std::uint64_t count = 0;
  std::vector<ParsedMessage> batch;
  while (pieces.next(batch)) {
    for (const ParsedMessage& message : batch) insert.add(message);
    count += batch.size();
  }
  return count;
}

// A mark value as stored: the 64 bits of the unsigned value.
std::optional<std::int64_t> mark_column(const std::optional<std::uint64_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}
std::optional<std::uint64_t> mark_value(const SQLite::Column& column) {
  if (!column.isInteger()) return std::nullopt;
  return static_cast<std::uint64_t>(column.getInt64());
}

void write_mark(SQLite::Database& connection, const std::string& session_id,
                const model::FileMark& mark, const char* step) {
  try {
    SQLite::Statement update(connection, kSessionMark);
    bind_optional(update, 1, mark_column(mark.inode));
    bind_optional(update, 2, mark.birth_ns);
    bind_optional(update, 3, mark_column(mark.head_hash));
    bind_optional(update, 4, mark_column(mark.tail_hash));
    update.bindNoCopy(5, session_id);
    update.exec();
  } catch (const SQLite::Exception& e) {
    fail(step, e);
  }
}

// Refuses a whole store of `session_id` from `file_path` while the session
// is stored from another transcript that still exists: one session id read
// from two files would splice them.
void check_holder(SQLite::Database& connection, const std::string& session_id,
                  const std::string& file_path) {
  std::optional<std::string> holder;
  try {
    SQLite::Statement select(connection, kSessionHolder);
    select.bindNoCopy(1, session_id);
    if (select.executeStep() && select.getColumn(0).isText()) {
      holder = select.getColumn(0).getString();
    }
  } catch (const SQLite::Exception& e) {
    fail("Failed to insert session", e);
  }
  if (holder && *holder != file_path && platform::is_regular_file_at(*holder)) {
    throw model::SessionHeldElsewhere(*holder);
  }
}

}  // namespace

bool is_temp_project_folder(std::string_view folder_name) {
  if (folder_name == "-") return true;
  if (folder_name.size() < 2 || folder_name.front() != '-') return false;
  std::string rest(folder_name.substr(1));
  for (char& c : rest) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view r = rest;
  return r == "tmp" || r.starts_with("tmp-") || r.starts_with("private-tmp-") ||
         r.starts_with("var-folders-") || r.starts_with("private-var-folders-");
}

std::string decode_project_name(std::string_view folder_name) {
  if (folder_name.empty() || folder_name.front() != '-') return std::string(folder_name);
  const std::string_view rest = folder_name.substr(1);

  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = rest.find('-', start);
    if (dash == std::string_view::npos) {
      pieces.push_back(rest.substr(start));
      break;
    }
    pieces.push_back(rest.substr(start, dash - start));
    start = dash + 1;
  }
  const std::size_t n = pieces.size();

  // The folder of the first `count` pieces.
  auto rooted = [&pieces](std::size_t count) {
    std::string path = "/";
    path += join(pieces, 0, count, '/');
    return path;
  };
  const std::string candidate = rooted(n);
  if (exists(candidate)) {
    if (std::optional<std::string> name = last_component(candidate)) return *name;
  }
  for (std::size_t i = n - 1; i >= 1; --i) {
    if (is_folder(rooted(i))) {
      std::string suffix = join(pieces, i, n, '-');
      if (!suffix.empty()) return suffix;
    }
  }
  if (!pieces.back().empty()) return std::string(pieces.back());
  return std::string(folder_name);
}

std::optional<std::string> find_or_create_transcript_project(SQLite::Database& connection,
                                                             const fs::path& path) {
  if (!path.has_parent_path()) return std::nullopt;
  const fs::path folder = path.parent_path();
  const std::string folder_path = base::path_to_text(folder);
  const std::optional<std::string> last = folder_name(folder);

  if (last && is_temp_project_folder(*last)) {
    base::log_debug(kLogTarget, "Skipping temp directory: {}", folder_path);
    return std::nullopt;
  }

  try {
    SQLite::Statement lookup(connection, kProjectLookup);
    lookup.bindNoCopy(1, folder_path);
    if (lookup.executeStep()) return column_text(lookup, 0);
  } catch (const std::exception&) {
    // A failed look-up is treated like a missing project.
  }

  const std::string name = decode_project_name(last ? *last : "unknown");
  const std::string id = new_uuid_v4();
  try {
    SQLite::Statement insert(connection, kProjectInsert);
    insert.bindNoCopy(1, id);
    insert.bindNoCopy(2, name);
    insert.bindNoCopy(3, folder_path);
    insert.exec();
  } catch (const SQLite::Exception& e) {
    base::log_warn(kLogTarget, "Failed to create project for {}: {}", folder_path, e.what());
    return std::nullopt;
  }
  base::log_info(kLogTarget, "Auto-created project '{}' for {}", name, folder_path);
  return id;
}

std::optional<std::string> store_parsed_session(SQLite::Database& connection,
                                                const StoreSessionRequest& request) {
  SQLite::Transaction transaction = begin_immediate(connection);

  std::optional<std::string> project = find_or_create_transcript_project(connection, request.path);
  if (!project) return std::nullopt;
  check_holder(connection, request.session_id, request.file_path);

  try {
    const std::optional<std::int64_t> count = to_int64(request.message_count);
    if (!count) fail("Failed to insert session: message count out of range");
    SQLite::Statement upsert(connection, kSessionUpsert);
    upsert.bindNoCopy(1, request.session_id);
    upsert.bindNoCopy(2, *project);
    upsert.bindNoCopy(3, request.file_path);
    bind_optional(upsert, 4, request.title);
    upsert.bindNoCopy(5, request.ai_tool);
    upsert.bind(6, static_cast<std::int64_t>(*count));
    bind_optional(upsert, 7, request.duration_ms);
    upsert.bind(8, request.has_code ? 1 : 0);
    upsert.bind(9, request.has_errors ? 1 : 0);
    bind_optional(upsert, 10, request.file_size);
    bind_optional(upsert, 11, request.file_modified);
    upsert.bindNoCopy(12, request.created_at);
    upsert.bindNoCopy(13, request.indexed_at);
    upsert.exec();
  } catch (const SQLite::Exception& e) {
    fail("Failed to insert session", e);
  }

  write_mark(connection, request.session_id, request.mark, "Failed to insert session");
  delete_messages(connection, request.session_id);
  MessageWrite insert(connection, request.session_id);
  for (const ParsedMessage& message : request.messages) insert.add(message);
  insert.close();
  commit(transaction);
  return project;
}

std::optional<StoredPieces> store_session_in_pieces(SQLite::Database& connection,
                                                    const PiecewiseStoreRequest& request,
                                                    parser::TranscriptPieces& pieces) {
  SQLite::Transaction transaction = begin_immediate(connection);
  std::optional<std::string> project = find_or_create_transcript_project(connection, request.path);
  if (!project) return std::nullopt;

  check_holder(connection, request.session_id, request.file_path);
  const bool new_row = !session_exists(connection, request.session_id);
  upsert_session_shell(connection, request, *project);
  delete_messages(connection, request.session_id);
  MessageWrite insert(connection, request.session_id);
  std::uint64_t count = write_pieces(pieces, insert);
  insert.close();
  if (pieces.needs_second_pass()) {
    // The same lines give messages again; their rows are rewritten in place,
    // so that they keep the ids a whole store gives them.
    pieces.restart();
    MessageWrite update(connection, request.session_id, kUpdateMessageRow);
    count = write_pieces(pieces, update);
    update.close();
  }
  write_session_totals(connection, request, new_row, count, pieces);
  write_mark(
      connection, request.session_id,
      request.file ? platform::file_mark(*request.file, pieces.consumed_size()) : model::FileMark{},
      "Failed to insert session");
  commit(transaction);
  return StoredPieces{std::move(*project), count};
}

void store_incremental_messages(SQLite::Database& connection,
                                const IncrementalStoreRequest& request) {
  SQLite::Transaction transaction = begin_immediate(connection);
  std::vector<std::int64_t> instants;
  add_instants(request.messages, instants);
  const std::optional<std::int64_t> added =
      instants.empty()
          ? std::nullopt
          : added_duration_ms(stored_anchor(connection, request.session_id), std::move(instants));
  update_counters(connection, request.session_id,
                  {request.message_count, request.file_size, request.file_modified,
                   request.has_code, request.has_errors, request.indexed_at, added});
  write_mark(connection, request.session_id, request.mark, "Failed to update session");
  AppendedRows insert(connection, request.session_id, request.sequence_base, request.offset_base);
  for (const ParsedMessage& message : request.messages) insert.add(message);
  insert.close();
  commit(transaction, "Failed to commit messages");
}

std::uint64_t store_incremental_pieces(SQLite::Database& connection,
                                       const IncrementalPiecesRequest& request,
                                       parser::TranscriptPieces& pieces) {
  SQLite::Transaction transaction = begin_immediate(connection);
  // Taken before the new rows are in, as the whole append takes it.
  const std::optional<std::int64_t> anchor = stored_anchor(connection, request.session_id);
  std::vector<std::int64_t> instants;
  const auto write = [&](const char* sql) {
    instants.clear();
    AppendedRows rows(connection, request.session_id, request.sequence_base, request.offset_base,
                      sql);
    std::uint64_t count = 0;
    std::vector<ParsedMessage> batch;
    while (pieces.next(batch)) {
      for (const ParsedMessage& message : batch) rows.add(message);
      add_instants(batch, instants);
      count += batch.size();
    }
    rows.close();
    return count;
  };
  std::uint64_t count = write(kInsertMessageRowOrIgnore);
  if (pieces.needs_second_pass()) {
    // The same lines give messages again; their rows are rewritten in place.
    pieces.restart();
    count = write(kUpdateMessageRow);
  }
  if (count == 0) return 0;  // rolled back: nothing is stored

  const std::optional<std::int64_t> size = offset_by(pieces.consumed_size(), request.offset_base);
  std::uint64_t total = 0;
  if (!size || __builtin_add_overflow(request.message_count, count, &total)) {
    fail("Failed to update session: integer out of range");
  }
  const model::ParsedSession totals = pieces.totals();
  update_counters(connection, request.session_id,
                  {total, size, request.file_modified, totals.has_code, totals.has_errors,
                   request.indexed_at, added_duration_ms(anchor, std::move(instants))});
  write_mark(connection, request.session_id,
             request.file ? platform::file_mark(*request.file, static_cast<std::uint64_t>(*size))
                          : model::FileMark{},
             "Failed to update session");
  commit(transaction, "Failed to commit messages");
  return count;
}

std::vector<StoredTranscriptSize> list_stored_transcript_sizes(Connection& connection) {
  return sqlite_guarded([&] {
    StatementLease select(connection, kStoredSizes);
    std::vector<StoredTranscriptSize> out;
    while (select->executeStep()) {
      try {
        out.push_back({column_text(*select, 0), column_int64(*select, 1)});
      } catch (const base::ServiceError&) {
        // A row of another storage class names no transcript to look at.
      }
    }
    return out;
  });
}

model::IncrementalStart read_incremental_start(SQLite::Database& connection,
                                               const std::string& session_id) noexcept {
  model::IncrementalStart start;
  try {
    SQLite::Statement select(connection,
                             "SELECT COALESCE(file_size, 0), COALESCE(message_count, 0), "
                             "file_path, file_inode, file_birth_time, file_head_hash, "
                             "file_tail_hash FROM sessions WHERE id = ?");
    select.bindNoCopy(1, session_id);
    if (select.executeStep()) {
      const std::int64_t file_size = column_int64(select, 0);
      const std::int64_t message_count = column_int64(select, 1);
      start.file_size = file_size;
      start.message_count = message_count;
      if (select.getColumn(2).isText()) start.file_path = select.getColumn(2).getString();
      start.mark.inode = mark_value(select.getColumn(3));
      if (select.getColumn(4).isInteger()) start.mark.birth_ns = select.getColumn(4).getInt64();
      start.mark.head_hash = mark_value(select.getColumn(5));
      start.mark.tail_hash = mark_value(select.getColumn(6));
    }
  } catch (const std::exception&) {
    start = model::IncrementalStart{};
  }
  try {
    SQLite::Statement select(
        connection,
        "SELECT COALESCE(MAX(sequence_num), -1) FROM session_messages WHERE session_id = ?");
    select.bindNoCopy(1, session_id);
    if (select.executeStep()) start.max_sequence = column_int64(select, 0);
  } catch (const std::exception&) {
    start.max_sequence = -1;
  }
  return start;
}

}  // namespace ormelk::db
