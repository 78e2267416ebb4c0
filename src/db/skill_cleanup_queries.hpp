// The statements of the duplicate-skill clean-up: the skills it compares
// and the deletion of a duplicate after its session links have moved to the
// skill that stays.
//
// They run on the writer connection the caller holds; failures come back as
// message texts.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/maintenance_queries.hpp"

namespace ormelk::db {

// The project's oldest `limit` skills as (id, name, description), oldest
// extracted_at first (a negative limit means all). Rows that do not convert
// are passed over; a failing step ends the rows. Errors: "Failed to prepare
// query: {}", "Failed to query skills: {}".
std::variant<std::vector<CleanupRow>, std::string> read_skill_cleanup_rows(
    SQLite::Database& connection, const std::string& project_id, std::int64_t limit);

// A skill found to repeat an older one that stays.
struct SkillDuplicate {
  std::int64_t duplicate = 0;
  std::int64_t kept = 0;
};

// For each pair, in order: links the kept skill to every session of the
// duplicate (its own session and its skill_sessions rows, INSERT OR IGNORE;
// a failure of this step is ignored), deletes the duplicate (its links and
// full-text row go with it) and then its embedding row (failure ignored).
// Stops at the first failed delete: "Failed to delete duplicate skill {}:
// {}" (earlier deletions stay).
std::optional<std::string> delete_duplicate_skills(SQLite::Database& connection,
                                                   const std::vector<SkillDuplicate>& duplicates);

}  // namespace ormelk::db
