// The duplicate clean-up jobs of one project: near-duplicate memories are
// set to 'removed', near-duplicate skills deleted (their session links move
// to the skill that stays).
//
// Both scan the project's oldest rows in order and keep a row unless it
// resembles a row kept before it, so the oldest of every group survives and
// a row is never compared with one already judged a duplicate. They run on
// the writer connection the caller holds for the whole job, write no log
// line and send no event.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "db/maintenance_queries.hpp"

namespace ormelk::scheduler {

struct DuplicateCleanupStats {
  std::uint64_t scanned = 0;  // rows read
  std::uint64_t removed = 0;  // memories set to 'removed'
};

struct SkillCleanupStats {
  std::uint64_t scanned = 0;  // rows read
  std::uint64_t removed = 0;  // skills deleted
};

// A row judged to repeat `kept`, an earlier row that stays.
struct DuplicateMatch {
  std::int64_t duplicate = 0;
  std::int64_t kept = 0;
};

// A scanned row with its two texts tokenised (tokenize_words).
struct TokenisedRow {
  std::int64_t id = 0;
  std::vector<std::string> first;
  std::vector<std::string> second;
};
// Whether `row` repeats `kept`.
using DuplicateTest = std::function<bool(const TokenisedRow& row, const TokenisedRow& kept)>;

// The scan: each row is compared with the kept rows in order and is a
// duplicate of the first that passes `same`; the others are kept.
std::vector<DuplicateMatch> find_duplicates(const std::vector<db::CleanupRow>& rows,
                                            const DuplicateTest& same);

// memory_similarity ≥ threshold over at most `batch_size` memories. Errors:
// "Failed to prepare query: {}", "Failed to query memories: {}", "Failed to
// remove duplicate {}: {}" (removals before it stay).
std::variant<DuplicateCleanupStats, std::string> cleanup_duplicate_memories(
    SQLite::Database& connection, const std::string& project_id, double similarity_threshold,
    std::uint64_t batch_size);

// text_similarity(name, description, threshold) over at most `batch_size`
// skills. Errors: "Failed to prepare query: {}", "Failed to query skills:
// {}", "Failed to delete duplicate skill {}: {}" (deletions before it stay).
std::variant<SkillCleanupStats, std::string> cleanup_duplicate_skills(SQLite::Database& connection,
                                                                      const std::string& project_id,
                                                                      double similarity_threshold,
                                                                      std::uint64_t batch_size);

// A batch size as an SQL limit: above the signed range it reads as a
// negative limit, that is all rows.
std::int64_t sql_limit(std::uint64_t batch_size);

}  // namespace ormelk::scheduler
