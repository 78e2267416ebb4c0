// The statements of the single-memory routes and the memory list: the
// memory item as those routes answer it, one memory read, its update and
// its soft removal, and the filtered, sorted list.
//
// Every function runs on a connection the caller holds and throws
// ServiceError (Database, SQLite's own text as detail()) when a statement
// fails, unless it says otherwise.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ormelk::db {

// The memory item of the current row of a statement selecting id,
// project_id, session_id, memory_type, title, content, context, tags,
// confidence, is_validated, state, extracted_at (in that order): a JSON
// object with those 12 keys, the stored values unchanged (tags as its stored
// text, confidence as the stored double, null when not finite; is_validated
// true for any INTEGER but 0). Throws ServiceError (Database) naming a
// column that does not read that way.
nlohmann::json memory_item_json(const SQLite::Statement& row);

// The memory item of `id` whatever its state; none when no row has it.
// Throws also when a column does not read as the item needs.
std::optional<nlohmann::json> load_memory_item(SQLite::Database& connection, std::int64_t id);

// The columns a client may change by hand; absent ones stay as they are.
struct MemoryChanges {
  std::optional<std::string> state;  // the table's CHECK refuses other states
  std::optional<double> confidence;
  std::optional<bool> is_validated;

  bool empty() const { return !state && !confidence && !is_validated; }
};

// Sets the given columns of `id` in one statement; the number of changed
// rows (0: no such memory). `changes` must not be empty.
std::int64_t update_memory_fields(SQLite::Database& connection, std::int64_t id,
                                  const MemoryChanges& changes);

// Sets the state of `id` to "removed" (the row, its vector and its
// full-text entry stay); the number of changed rows.
std::int64_t mark_memory_removed(SQLite::Database& connection, std::int64_t id);

// The filters of the memory list; each set one adds a condition.
struct MemoryListFilter {
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
  std::vector<std::string> memory_types;   // memory_type IN (...) when not empty
  std::optional<std::string> memory_type;  // exact memory_type
  std::optional<std::string> state;
  std::optional<double> min_confidence;
  bool validated_only = false;
  bool sort_by_extracted_at = false;  // else by confidence
  bool ascending = false;
};

// A LIMIT and OFFSET handed to SQLite unchanged (negative values keep
// SQLite's meaning: no limit, no offset).
struct RowWindow {
  std::int64_t limit = 0;
  std::int64_t offset = 0;
};

// Calls `visit` with the item of every memory not in state "removed" that
// passes `filter`, in the chosen order (no second sort key), within
// `window` (all rows without one), until `visit` returns false. Rows that
// do not read as an item are passed over.
void visit_memory_list(SQLite::Database& connection, const MemoryListFilter& filter,
                       std::optional<RowWindow> window,
                       const std::function<bool(nlohmann::json item)>& visit);

}  // namespace ormelk::db
