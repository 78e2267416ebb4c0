// The full-text search over stored messages across sessions.
#pragma once

#include <SQLiteCpp/Database.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ormelk::db {

struct MessageSearch {
  std::string query;  // the full-text expression, unchanged but cut to base::bound_query
  std::optional<std::string> project_id;  // exact sessions.project_id
  std::optional<std::string> role;        // "user", "assistant" or "tool" filter
  std::int64_t limit = 100;               // negative: no limit
  bool has_code = false;                  // true keeps messages with code only
};

// The hits best bm25 first, each {byte_length, byte_offset, has_code,
// line_number, preview ("" for NULL), relevance_score (1 / (1 + |bm25|),
// null when not finite), role, session_file_path, session_id, session_title,
// timestamp, tool_name, tool_type}. System messages and Write/Edit tool uses
// never match. An expression the engine rejects at the first step gives no
// hits; rows that do not read are passed over. Throws ServiceError
// (Database, SQLite's own text as detail()) for any other failure.
std::vector<nlohmann::json> search_session_messages(SQLite::Database& connection,
                                                    const MessageSearch& search);

}  // namespace ormelk::db
