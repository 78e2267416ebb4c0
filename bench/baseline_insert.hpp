// The raw-insert baseline shared by the storage and ingestion benchmarks: one
// prepared INSERT per message row, bound straight from the parsed message.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <optional>
#include <string>

#include "model/records.hpp"

namespace ormelk::bench {

inline constexpr const char* kBaselineMessageInsert =
    "INSERT INTO session_messages (session_id, sequence_num, role, content_preview, "
    "search_content, has_code, has_error, has_file_changes, tool_name, tool_type, tool_summary, "
    "byte_offset, byte_length, input_tokens, output_tokens, cache_read_tokens, "
    "cache_creation_tokens, model, timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";

inline void bind_optional(SQLite::Statement& s, int i, const std::optional<std::string>& v) {
  if (v) {
    s.bindNoCopy(i, *v);
  } else {
    s.bind(i);
  }
}

inline void bind_optional(SQLite::Statement& s, int i, const std::optional<std::int64_t>& v) {
  if (v) {
    s.bind(i, *v);
  } else {
    s.bind(i);
  }
}

// Inserts one row through `insert` (prepared from kBaselineMessageInsert).
// The bound texts are not copied: `session_id` and `m` must outlive the call.
inline void insert_baseline_message(SQLite::Statement& insert, const std::string& session_id,
                                    const model::ParsedMessage& m) {
  insert.bindNoCopy(1, session_id);
  insert.bind(2, static_cast<std::int64_t>(m.line_index));
  insert.bindNoCopy(3, m.role);
  bind_optional(insert, 4, m.content_preview);
  bind_optional(insert, 5, m.search_content);
  insert.bind(6, m.has_code ? 1 : 0);
  insert.bind(7, m.has_error ? 1 : 0);
  insert.bind(8, m.has_file_changes ? 1 : 0);
  bind_optional(insert, 9, m.tool_name);
  bind_optional(insert, 10, m.tool_type);
  bind_optional(insert, 11, m.tool_summary);
  insert.bind(12, static_cast<std::int64_t>(m.byte_offset));
  insert.bind(13, static_cast<std::int64_t>(m.byte_length));
  bind_optional(insert, 14, m.input_tokens);
  bind_optional(insert, 15, m.output_tokens);
  bind_optional(insert, 16, m.cache_read_tokens);
  bind_optional(insert, 17, m.cache_creation_tokens);
  bind_optional(insert, 18, m.model);
  insert.bindNoCopy(19, m.timestamp);
  insert.exec();
  insert.reset();
}

}  // namespace ormelk::bench
