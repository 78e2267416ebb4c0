// Memory: one stored memory as the searches and context answers read it
// back, its row mapper and its JSON form.
//
// Every statement whose rows go through memory_from_row selects
// kMemoryColumns, in that order, from `memories m`.
#pragma once

#include <SQLiteCpp/Statement.h>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/memory_type.hpp"

namespace ormelk::search {

using model::MemoryType;

// Fields in the column order of kMemoryColumns. access_count and
// last_accessed_at are not part of it (only touch_memories writes them).
struct Memory {
  std::int64_t id = 0;
  std::string project_id;
  std::string session_id;
  MemoryType memory_type = MemoryType::Context;
  std::string title;
  std::string content;
  std::optional<std::string> context;
  std::vector<std::string> tags;
  float confidence = 0.0F;  // the stored REAL narrowed to the nearest float
  bool is_validated = false;
  std::string extracted_at;  // as stored
  std::optional<std::string> file_reference;
  std::string state;  // "new", "low", "high" or "removed", as stored

  friend bool operator==(const Memory&, const Memory&) = default;
};

// The 13 columns of a memory row, as one line of SQL.
inline constexpr std::string_view kMemoryColumns =
    "m.id, m.project_id, m.session_id, m.memory_type, m.title, m.content, m.context, m.tags, "
    "m.confidence, m.is_validated, m.extracted_at, m.file_reference, m.state";

// The memory on the current row of `row` (columns by position). A kind text
// that parse_memory_type does not know reads as Context; a tags text that is
// not exactly one JSON array of strings reads as no tags; is_validated is
// true for any INTEGER but 0; confidence is a REAL or an INTEGER. Throws
// ServiceError (Database) naming the column when a required value is NULL,
// of another storage class or (text) not valid UTF-8. List readers skip such
// rows.
Memory memory_from_row(const SQLite::Statement& row);

// The tags of a stored tags text: the strings of a JSON array of strings
// (white space around it allowed), in order; empty for anything else.
// Never throws.
std::vector<std::string> parse_memory_tags(std::string_view text);

// The nearest float to `value`; beyond the float range an infinity of the
// same sign, NaN stays NaN.
float narrow_to_float(double value) noexcept;

// The memory as one object with the 13 keys in byte order: confidence (the
// float widened to a double, null when not finite), content, context (null
// when absent), extracted_at, file_reference (null when absent), id,
// is_validated, memory_type (its stored name), project_id, session_id,
// state, tags (an array of strings), title. Never throws.
nlohmann::json memory_json(const Memory& memory);

// memory_json of each memory, in list order.
nlohmann::json memory_to_json(const std::vector<Memory>& memories);

// The confidence as a JSON number: the float widened exactly, null when not
// finite. Shared by the memory objects of the routes.
nlohmann::json confidence_json(float confidence);

}  // namespace ormelk::search
