/*
 * Both jobs here run in three steps: read a batch of rows, let find_duplicates pair each repeat
 * with the kept row it matches, and write the result through one call to the database layer. They
 * differ only in the similarity test they hand to the scan and in what the write does. Any step
 * that fails returns its text as the string alternative, and statistics are built only after the
 * write has succeeded.
 */
#include "scheduler/cleanup_jobs.hpp"

#include "ai/similarity/word_sets.hpp"
#include "db/skill_cleanup_queries.hpp"

namespace ormelk::scheduler {

// The cast wraps modulo 2^64: 500 stays 500, while 18446744073709551615 becomes -1.
std::int64_t sql_limit(std::uint64_t batch_size) { return static_cast<std::int64_t>(batch_size); }

// Suppose B resembles A, and C resembles B but not A: B is paired with A and never enters `kept`,
// so C is kept too. Without duplicates, n rows cost n(n-1)/2 tests, 499,500 for 1,000 rows.
std::vector<DuplicateMatch> find_duplicates(const std::vector<db::CleanupRow>& rows,
                                            const DuplicateTest& same) {
  // Each text is tokenised once, not once per comparison.
  std::vector<TokenisedRow> kept;
  std::vector<DuplicateMatch> duplicates;
  for (const auto& row : rows) {
    TokenisedRow candidate{row.id, ai::tokenize_words(row.first), ai::tokenize_words(row.second)};
    // Points into `kept`, whose growth may move its elements; the push below happens only when
    // this is null.
    const TokenisedRow* match = nullptr;
    for (const auto& earlier : kept) {
      if (same(candidate, earlier)) {
        match = &earlier;
        break;
      }
    }
    if (match) {
      duplicates.push_back({candidate.id, match->id});
    } else {
      kept.push_back(std::move(candidate));
    }
  }
  return duplicates;
}

std::variant<DuplicateCleanupStats, std::string> cleanup_duplicate_memories(
    SQLite::Database& connection, const std::string& project_id, double similarity_threshold,
    std::uint64_t batch_size) {
  auto read = db::read_memory_cleanup_rows(connection, project_id, sql_limit(batch_size));
  if (auto* error = std::get_if<std::string>(&read)) return std::move(*error);
  const auto& rows = std::get<std::vector<db::CleanupRow>>(read);
  const auto matches =
      find_duplicates(rows, [similarity_threshold](const TokenisedRow& row, const TokenisedRow& k) {
        // A score equal to the threshold counts as a duplicate.
        return ai::memory_similarity_of_tokens(row.first, row.second, k.first, k.second) >=
               similarity_threshold;
      });
  std::vector<std::int64_t> ids;
  for (const auto& m : matches) ids.push_back(m.duplicate);
  if (auto failure = db::retire_duplicate_memories(connection, ids)) return std::move(*failure);
  return DuplicateCleanupStats{rows.size(), ids.size()};
}

std::variant<SkillCleanupStats, std::string> cleanup_duplicate_skills(SQLite::Database& connection,
                                                                      const std::string& project_id,
                                                                      double similarity_threshold,
                                                                      std::uint64_t batch_size) {
  auto read = db::read_skill_cleanup_rows(connection, project_id, sql_limit(batch_size));
  if (auto* error = std::get_if<std::string>(&read)) return std::move(*error);
  const auto& rows = std::get<std::vector<db::CleanupRow>>(read);
  const auto matches =
      find_duplicates(rows, [similarity_threshold](const TokenisedRow& row, const TokenisedRow& k) {
        // The threshold goes into the comparison, which gives the verdict itself instead of a
        // score.
        return ai::text_similarity_of_tokens(row.first, row.second, k.first, k.second,
                                             similarity_threshold);
      });
  std::vector<db::SkillDuplicate> pairs;
  for (const auto& m : matches) pairs.push_back({m.duplicate, m.kept});
  if (auto failure = db::delete_duplicate_skills(connection, pairs)) return std::move(*failure);
  return SkillCleanupStats{rows.size(), pairs.size()};
}

}  // namespace ormelk::scheduler
