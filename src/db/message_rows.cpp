/*
 * Holds three statements that write a session message and the one function that binds their
 * values. All three use the same parameter numbers, 1 to 19, so bind_message_row fits any of them.
 * A caller prepares one of the texts, binds a message and then executes the statement itself.
 */
#include "db/message_rows.hpp"

#include "db/binding.hpp"

namespace ormelk::db {

// A macro rather than a constant because adjacent string literals are joined at compile time,
// which lets both inserts share one column list.
#define ORMELK_MESSAGE_COLUMNS                                                                  \
  "INTO session_messages (session_id, sequence_num, role, content_preview, search_content, "    \
  "has_code, has_error, has_file_changes, tool_name, tool_type, tool_summary, byte_offset, "    \
  "byte_length, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, model, " \
  "timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "  \
  "?17, ?18, ?19)"

const char* const kInsertMessageRow = "INSERT " ORMELK_MESSAGE_COLUMNS;
// The explicit numbers let ?1 and ?2, the session and sequence number, stand last in the text and
// keep their meaning. Plain placeholders would be numbered by position and need a different
// binding order.
const char* const kUpdateMessageRow =
    "UPDATE session_messages SET role = ?3, content_preview = ?4, search_content = ?5, "
    "has_code = ?6, has_error = ?7, has_file_changes = ?8, tool_name = ?9, tool_type = ?10, "
    "tool_summary = ?11, byte_offset = ?12, byte_length = ?13, input_tokens = ?14, "
    "output_tokens = ?15, cache_read_tokens = ?16, cache_creation_tokens = ?17, model = ?18, "
    "timestamp = ?19 WHERE session_id = ?1 AND sequence_num = ?2";
// Skips a row that breaks a uniqueness rule and changes nothing, where the plain INSERT fails.
const char* const kInsertMessageRowOrIgnore = "INSERT OR IGNORE " ORMELK_MESSAGE_COLUMNS;

#undef ORMELK_MESSAGE_COLUMNS

// session_id, message.role and message.timestamp are bound without a copy, so they must stay alive
// and unchanged until the statement has run; a temporary would leave it reading freed memory. A
// new column needs the next number here and in both statement texts above.
void bind_message_row(SQLite::Statement& statement, const std::string& session_id,
                      std::int64_t sequence_num, std::int64_t byte_offset, std::int64_t byte_length,
                      const model::MessageRecord& message) {
  statement.bindNoCopy(1, session_id);
  statement.bind(2, static_cast<std::int64_t>(sequence_num));
  statement.bindNoCopy(3, message.role);
  bind_optional(statement, 4, message.content_preview);
  bind_optional(statement, 5, message.search_content);
  statement.bind(6, message.has_code ? 1 : 0);
  statement.bind(7, message.has_error ? 1 : 0);
  statement.bind(8, message.has_file_changes ? 1 : 0);
  bind_optional(statement, 9, message.tool_name);
  bind_optional(statement, 10, message.tool_type);
  bind_optional(statement, 11, message.tool_summary);
  statement.bind(12, static_cast<std::int64_t>(byte_offset));
  statement.bind(13, static_cast<std::int64_t>(byte_length));
  bind_optional(statement, 14, message.input_tokens);
  bind_optional(statement, 15, message.output_tokens);
  bind_optional(statement, 16, message.cache_read_tokens);
  bind_optional(statement, 17, message.cache_creation_tokens);
  bind_optional(statement, 18, message.model);
  statement.bindNoCopy(19, message.timestamp);
}

}  // namespace ormelk::db
