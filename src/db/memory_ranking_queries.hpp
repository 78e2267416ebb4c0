// The statements of memory ranking and of the ranking statistics.
//
// They run on the writer connection the caller holds. Failures come back as
// the message texts the ranking callers report, not as exceptions.
#pragma once

#include <SQLiteCpp/Database.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ormelk::db {

// One memory as stored, for ranking.
struct StoredMemoryState {
  std::int64_t id = 0;
  std::string state;
  double confidence = 0.0;
  bool is_validated = false;  // any non-zero integer
  std::int64_t access_count = 0;
  std::string extracted_at;
  std::optional<std::string> last_accessed_at;
};

// At most `limit` memories of the project not in state "removed", newest
// extracted_at text first (a negative limit means all). Rows that do not
// convert are passed over; a failure while stepping ends the rows. Errors:
// "Failed to prepare query: {}", "Failed to query memories: {}".
std::variant<std::vector<StoredMemoryState>, std::string> read_memory_states(
    SQLite::Database& connection, const std::string& project_id, std::int64_t limit);

// Sets the memory's state to `to` if it is still `from`; gives whether the
// row changed. Throws ServiceError (Database) when the statement fails.
bool update_memory_state(SQLite::Database& connection, std::int64_t id, const std::string& to,
                         const std::string& from);

// {"avg_confidence", "project_id", "state_counts"}: the number of the
// project's memories per state found (removed included) and the average
// confidence of those not removed (0.0 when there is none or it cannot be
// read). Error: "Failed to get counts: {}", when the counts cannot be
// prepared, bound or stepped.
std::variant<nlohmann::json, std::string> memory_ranking_stats(SQLite::Database& connection,
                                                               const std::string& project_id);

}  // namespace ormelk::db
