#include "db/session_store.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "db/columns.hpp"
#include "db/instance.hpp"
#include "parser/timestamp.hpp"

namespace ormelk::db {
namespace {

namespace fs = std::filesystem;
using parser::ParsedMessage;

constexpr const char* kLogTarget = "ormelk::watcher::storage";

constexpr const char* kSessionUpsert =
    "INSERT INTO sessions (id, project_id, file_path, title, ai_tool, message_count, "
    "duration_ms, has_code, has_errors, file_size, file_modified, created_at, indexed_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
    "ON CONFLICT(id) DO UPDATE SET ai_tool = ?5, message_count = ?6, duration_ms = ?7, "
    "has_code = ?8, has_errors = ?9, file_size = ?10, file_modified = ?11, indexed_at = ?13";

constexpr const char* kDeleteMessages = "DELETE FROM session_messages WHERE session_id = ?";

#define ORMELK_MESSAGE_COLUMNS                                                                  \
  "INTO session_messages (session_id, sequence_num, role, content_preview, search_content, "    \
  "has_code, has_error, has_file_changes, tool_name, tool_type, tool_summary, byte_offset, "    \
  "byte_length, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, model, " \
  "timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "  \
  "?17, ?18, ?19)"

constexpr const char* kInsertMessage = "INSERT " ORMELK_MESSAGE_COLUMNS;
constexpr const char* kInsertMessageOrIgnore = "INSERT OR IGNORE " ORMELK_MESSAGE_COLUMNS;

#undef ORMELK_MESSAGE_COLUMNS

// ?8 is the active time the new messages add; NULL leaves duration_ms as it
// is, so the duration is only ever raised.
constexpr const char* kSessionUpdate =
    "UPDATE sessions SET message_count = ?1, file_size = ?2, file_modified = ?3, "
    "has_code = has_code OR ?4, has_errors = has_errors OR ?5, indexed_at = ?6, "
    "duration_ms = CASE WHEN ?8 IS NULL THEN duration_ms ELSE COALESCE(duration_ms, 0) + ?8 END "
    "WHERE id = ?7";

// Timestamps of the stored messages that count for the duration, latest
// first.
constexpr const char* kLatestTimestamps =
    "SELECT timestamp FROM session_messages WHERE session_id = ? AND role <> 'system' "
    "ORDER BY sequence_num DESC";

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

void bind_text(SQLite::Statement& stmt, int index, const std::optional<std::string>& value) {
  if (value) {
    stmt.bindNoCopy(index, *value);
  } else {
    stmt.bind(index);
  }
}

void bind_int(SQLite::Statement& stmt, int index, const std::optional<std::int64_t>& value) {
  if (value) {
    stmt.bind(index, static_cast<std::int64_t>(*value));
  } else {
    stmt.bind(index);
  }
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

// The instant of the latest stored message that counts for the duration
// (not a system message, a timestamp that reads as a date-time).
std::optional<std::int64_t> latest_stored_instant(SQLite::Database& connection,
                                                  const std::string& session_id) {
  SQLite::Statement select(connection, kLatestTimestamps);
  select.bindNoCopy(1, session_id);
  while (select.executeStep()) {
    if (!select.getColumn(0).isText()) continue;
    if (auto ms = parser::rfc3339_unix_millis(select.getColumn(0).getString())) return ms;
  }
  return std::nullopt;
}

// The active time that `messages` add after the stored ones, measured from
// the latest stored instant (instants before it cannot be placed without
// every stored one and are left out); none when fewer than two instants
// take part, so that a duration still unknown stays unknown.
std::optional<std::int64_t> added_duration_ms(SQLite::Database& connection,
                                              const IncrementalStoreRequest& request) {
  std::vector<std::int64_t> instants;
  for (const ParsedMessage& message : request.messages) {
    if (message.role == "system") continue;
    if (auto ms = parser::rfc3339_unix_millis(message.timestamp)) instants.push_back(*ms);
  }
  if (instants.empty()) return std::nullopt;
  const std::optional<std::int64_t> anchor = latest_stored_instant(connection, request.session_id);
  if (anchor) {
    std::erase_if(instants, [&](std::int64_t ms) { return ms < *anchor; });
    instants.push_back(*anchor);
  }
  if (instants.size() < 2) return std::nullopt;
  std::sort(instants.begin(), instants.end());
  return parser::active_duration_ms(instants);
}

// Binds the 19 session_messages parameters of one message.
void bind_message(SQLite::Statement& stmt, const std::string& session_id, std::int64_t sequence_num,
                  std::int64_t byte_offset, std::int64_t byte_length,
                  const ParsedMessage& message) {
  stmt.bindNoCopy(1, session_id);
  stmt.bind(2, static_cast<std::int64_t>(sequence_num));
  stmt.bindNoCopy(3, message.role);
  stmt.bindNoCopy(4, message.content_preview);
  stmt.bindNoCopy(5, message.search_content);
  stmt.bind(6, message.has_code ? 1 : 0);
  stmt.bind(7, message.has_error ? 1 : 0);
  stmt.bind(8, message.has_file_changes ? 1 : 0);
  bind_text(stmt, 9, message.tool_name);
  bind_text(stmt, 10, message.tool_type);
  bind_text(stmt, 11, message.tool_summary);
  stmt.bind(12, static_cast<std::int64_t>(byte_offset));
  stmt.bind(13, static_cast<std::int64_t>(byte_length));
  bind_int(stmt, 14, message.input_tokens);
  bind_int(stmt, 15, message.output_tokens);
  bind_int(stmt, 16, message.cache_read_tokens);
  bind_int(stmt, 17, message.cache_creation_tokens);
  bind_text(stmt, 18, message.model);
  stmt.bindNoCopy(19, message.timestamp);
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

  const std::string candidate = "/" + join(pieces, 0, n, '/');
  if (exists(candidate)) {
    if (std::optional<std::string> name = last_component(candidate)) return *name;
  }
  for (std::size_t i = n - 1; i >= 1; --i) {
    if (is_folder("/" + join(pieces, 0, i, '/'))) {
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

StoreSessionResult store_parsed_session(SQLite::Database& connection,
                                        const StoreSessionRequest& request) {
  auto failure = [](std::string text) { return StoreSessionResult{std::nullopt, std::move(text)}; };

  std::optional<SQLite::Transaction> transaction;
  try {
    transaction.emplace(connection, SQLite::TransactionBehavior::IMMEDIATE);
  } catch (const SQLite::Exception& e) {
    return failure(fmt::format("Failed to begin transaction: {}", e.what()));
  }

  std::optional<std::string> project = find_or_create_transcript_project(connection, request.path);
  if (!project) return {};

  try {
    const std::optional<std::int64_t> count = to_int64(request.message_count);
    if (!count) return failure("Failed to insert session: message count out of range");
    SQLite::Statement upsert(connection, kSessionUpsert);
    upsert.bindNoCopy(1, request.session_id);
    upsert.bindNoCopy(2, *project);
    upsert.bindNoCopy(3, request.file_path);
    bind_text(upsert, 4, request.title);
    upsert.bindNoCopy(5, request.ai_tool);
    upsert.bind(6, static_cast<std::int64_t>(*count));
    bind_int(upsert, 7, request.duration_ms);
    upsert.bind(8, request.has_code ? 1 : 0);
    upsert.bind(9, request.has_errors ? 1 : 0);
    bind_int(upsert, 10, request.file_size);
    bind_text(upsert, 11, request.file_modified);
    upsert.bindNoCopy(12, request.created_at);
    upsert.bindNoCopy(13, request.indexed_at);
    upsert.exec();
  } catch (const SQLite::Exception& e) {
    return failure(fmt::format("Failed to insert session: {}", e.what()));
  }

  try {
    SQLite::Statement remove(connection, kDeleteMessages);
    remove.bindNoCopy(1, request.session_id);
    remove.exec();
  } catch (const SQLite::Exception& e) {
    return failure(fmt::format("Failed to delete old messages: {}", e.what()));
  }

  std::optional<SQLite::Statement> insert;
  try {
    insert.emplace(connection, kInsertMessage);
  } catch (const SQLite::Exception& e) {
    return failure(fmt::format("Failed to insert message: {}", e.what()));
  }
  for (const ParsedMessage& message : request.messages) {
    const std::optional<std::int64_t> sequence = to_int64(message.line_index);
    const std::optional<std::int64_t> offset = to_int64(message.byte_offset);
    const std::optional<std::int64_t> length = to_int64(message.byte_length);
    if (!sequence || !offset || !length) {
      return failure(
          fmt::format("Failed to insert message {}: integer out of range", message.line_index));
    }
    try {
      bind_message(*insert, request.session_id, *sequence, *offset, *length, message);
      insert->exec();
      insert->reset();
    } catch (const SQLite::Exception& e) {
      return failure(fmt::format("Failed to insert message {}: {}", *sequence, e.what()));
    }
  }

  try {
    insert.reset();
    transaction->commit();
  } catch (const SQLite::Exception& e) {
    return failure(fmt::format("Failed to commit session: {}", e.what()));
  }
  return {std::move(project), std::nullopt};
}

std::optional<std::string> store_incremental_messages(SQLite::Database& connection,
                                                      const IncrementalStoreRequest& request) {
  std::optional<SQLite::Transaction> transaction;
  try {
    transaction.emplace(connection, SQLite::TransactionBehavior::IMMEDIATE);
  } catch (const SQLite::Exception& e) {
    return fmt::format("Failed to begin transaction: {}", e.what());
  }

  try {
    const std::optional<std::int64_t> count = to_int64(request.message_count);
    if (!count) return std::string("Failed to update session: message count out of range");
    const std::optional<std::int64_t> added = added_duration_ms(connection, request);
    SQLite::Statement update(connection, kSessionUpdate);
    update.bind(1, static_cast<std::int64_t>(*count));
    bind_int(update, 2, request.file_size);
    bind_text(update, 3, request.file_modified);
    update.bind(4, request.has_code ? 1 : 0);
    update.bind(5, request.has_errors ? 1 : 0);
    update.bindNoCopy(6, request.indexed_at);
    update.bindNoCopy(7, request.session_id);
    bind_int(update, 8, added);
    update.exec();
  } catch (const SQLite::Exception& e) {
    return fmt::format("Failed to update session: {}", e.what());
  }

  std::optional<SQLite::Statement> insert;
  try {
    insert.emplace(connection, kInsertMessageOrIgnore);
  } catch (const SQLite::Exception& e) {
    return fmt::format("Failed to insert message: {}", e.what());
  }
  for (const ParsedMessage& message : request.messages) {
    const std::optional<std::int64_t> sequence =
        offset_by(message.line_index, request.sequence_base);
    const std::optional<std::int64_t> offset = offset_by(message.byte_offset, request.offset_base);
    const std::optional<std::int64_t> length = to_int64(message.byte_length);
    if (!sequence || !offset || !length) {
      return std::string("Failed to insert message: integer out of range");
    }
    try {
      bind_message(*insert, request.session_id, *sequence, *offset, *length, message);
      insert->exec();
      insert->reset();
    } catch (const SQLite::Exception& e) {
      return fmt::format("Failed to insert message: {}", e.what());
    }
  }

  try {
    insert.reset();
    transaction->commit();
  } catch (const SQLite::Exception& e) {
    return fmt::format("Failed to commit messages: {}", e.what());
  }
  return std::nullopt;
}

IncrementalStart read_incremental_start(SQLite::Database& connection,
                                        const std::string& session_id) noexcept {
  IncrementalStart start;
  try {
    SQLite::Statement select(connection,
                             "SELECT COALESCE(file_size, 0), COALESCE(message_count, 0) FROM "
                             "sessions WHERE id = ?");
    select.bindNoCopy(1, session_id);
    if (select.executeStep()) {
      const std::int64_t file_size = column_int64(select, 0);
      const std::int64_t message_count = column_int64(select, 1);
      start.file_size = file_size;
      start.message_count = message_count;
    }
  } catch (const std::exception&) {
    start.file_size = 0;
    start.message_count = 0;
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
