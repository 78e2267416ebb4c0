/*
 * Searches a project's memories by full text and by vector similarity and returns one fused list.
 * The query is embedded first, outside the database read; then a single search_read fills both
 * lists, the vector side by scanning for scored ids and fetching their rows in chunks. Fusion
 * follows once the read is over. Failures in embedding or fetching surface as exceptions rather
 * than as a shorter result.
 */
#include "search/hybrid_search.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "base/query_bound.hpp"
#include "db/search_limit.hpp"
#include "embeddings/embed_text.hpp"
#include "embeddings/embedding_model.hpp"
#include "search/fusion.hpp"
#include "search/limits.hpp"
#include "search/memory_rows.hpp"
#include "search/search_error.hpp"
#include "search/vector_scan.hpp"

namespace ormelk::search {
namespace {

constexpr std::string_view kFetchSql =
    "SELECT m.id, m.project_id, m.session_id, m.memory_type, m.title, m.content,\n"
    "                    m.context, m.tags, m.confidence, m.is_validated, m.extracted_at, "
    "m.file_reference, m.state\n"
    "             FROM memories m WHERE m.id IN (";
// Ids per fetch statement, well below SQLite's limit on parameters.
constexpr std::size_t kFetchChunk = 500;

void fetch_chunk(SQLite::Database& connection, std::span<const ScoredId> ids,
                 std::unordered_map<std::int64_t, Memory>& out) {
  std::string sql(kFetchSql);
  append_placeholders(sql, ids.size());
  sql += ')';
  std::optional<SQLite::Statement> statement;
  try {
    statement.emplace(connection, sql);
  } catch (const std::exception& error) {
    throw_search_error("Failed to prepare fetch: ", error);
  }
  try {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      statement->bind(static_cast<int>(i) + 1, static_cast<std::int64_t>(ids[i].id));
    }
  } catch (const std::exception& error) {
    throw_search_error("Failed to fetch memories: ", error);
  }
  // Rows of an IN query come in no promised order, so they are stored by id and put back into rank
  // order by take_ranked_memories.
  for (Memory& m :
       read_memory_rows(*statement, "Failed to fetch memories: ", RejectedMatch::Fail)) {
    const std::int64_t id = m.id;
    out.insert_or_assign(id, std::move(m));
  }
}

std::vector<Memory> fetch_ranked(SQLite::Database& connection,
                                 const std::vector<ScoredId>& ranked) {
  std::unordered_map<std::int64_t, Memory> fetched;
  fetched.reserve(ranked.size());
  const std::span<const ScoredId> all(ranked);
  // 1200 ids take three statements, of 500, 500 and 200; an empty ranking runs none and gives an
  // empty list.
  for (std::size_t at = 0; at < all.size(); at += kFetchChunk) {
    fetch_chunk(connection, all.subspan(at, std::min(kFetchChunk, all.size() - at)), fetched);
  }
  return take_ranked_memories(ranked, fetched);
}

}  // namespace

embeddings::TextResult<embeddings::EmbeddingVector> embed_query(std::string_view text) {
  using Result = embeddings::TextResult<embeddings::EmbeddingVector>;
  // Two different failures are told apart: no model available yet, and a model whose loading
  // result holds an error.
  auto model = embeddings::ready_embedding_model();
  if (!model) return Result::failure(kModelNotReady);
  if (!*model) return Result::failure(model->error());
  return embeddings::embed_text(*model->value(), text);
}

std::vector<Memory> hybrid_search_memories(const db::Database& db, std::string_view query,
                                           std::string_view project_id, MemoryTypes types,
                                           std::uint64_t limit, const QueryEmbedder& embed,
                                           db::SearchLimits& limits) {
  // Returns before the embedding, the costly step a search for nothing can skip.
  if (limit == 0) return {};
  query = base::bound_query(query);
  // Taken before the embedding so that leave_out_of_budget can tell how long it took and keep that
  // time from using up the read's limits.
  const std::chrono::steady_clock::time_point embedding = std::chrono::steady_clock::now();
  auto embedded = embed(query);
  if (!embedded) throw base::ServiceError::embedding(embedded.error());
  db::leave_out_of_budget(limits, embedding);
  const QueryVector query_vector(embedded.value());
  const std::string project(project_id);
  // Both lists reach deeper than `limit` because fusion can lift a memory: with a limit of 10, one
  // at rank 14 (from 0) in both scores 2/75, about 0.027, and beats a first place in one list,
  // about 0.016.
  const std::uint64_t pool = scaled_limit(limit, 3);

  std::vector<Memory> full_text;
  std::vector<Memory> vector;
  // Both lists are assigned, not appended to, so the callback carries nothing over from an earlier
  // call.
  db::search_read(db, limits, [&](db::Connection& connection) {
    full_text = fts_search_memories(connection, query, project, types, pool);
    const std::vector<ScoredId> ranked =
        scan_project_vectors(connection, project, types, query_vector, pool, db.kept_vectors);
    vector = fetch_ranked(connection, ranked);
  });
  return fuse_rankings(std::move(full_text), std::move(vector), limit);
}

std::vector<Memory> hybrid_search_memories(const db::Database& db, std::string_view query,
                                           std::string_view project_id, MemoryTypes types,
                                           std::uint64_t limit, const QueryEmbedder& embed) {
  db::SearchLimits limits = db::search_limits(db);
  return hybrid_search_memories(db, query, project_id, types, limit, embed, limits);
}

}  // namespace ormelk::search
