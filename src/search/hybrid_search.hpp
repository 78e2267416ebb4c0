// The hybrid memory search of one project: the full-text ranking and a
// ranking by cosine similarity to the query's sentence embedding, merged by
// reciprocal-rank fusion.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/search_limit.hpp"
#include "embeddings/result.hpp"
#include "embeddings/vector_blob.hpp"
#include "search/memory_record.hpp"
#include "search/memory_search.hpp"

namespace ormelk::search {

// Blocking: the embedding of a query text, or the failure text.
using QueryEmbedder =
    std::function<embeddings::TextResult<embeddings::EmbeddingVector>(std::string_view text)>;

// The failure of embed_query while the model is not there yet.
inline constexpr const char* kModelNotReady = "the embedding model is not loaded yet";

// The process-wide sentence model's embedding of `text`. A search never
// waits for the model: until its load has ended the call fails at once with
// kModelNotReady, the first such call starting the load on the blocking
// pool, and the search goes on with full text alone. A failed load gives
// its stored text. Blocking (the embedding); never on an I/O thread.
embeddings::TextResult<embeddings::EmbeddingVector> embed_query(std::string_view text);

// At most `limit` memories of the project, none "removed", of the given
// kinds (empty: all), best first. The query, cut to base::bound_query, is
// embedded first, with no connection lock held and outside the budget of
// `limits` (db::leave_out_of_budget, so a read after this one has the same
// budget left); then, on a reader (the caller must hold none) in one read
// transaction under `limits` (db::search_read), the full-text search and the
// scan of every stored embedding of the project (decoded once and kept in
// db.kept_vectors) each give a pool of 3 × limit (saturating), the
// vector pool's memories are fetched, and the two lists are fused
// (fuse_rankings). The writer is never taken. A memory without an embedding
// comes in through full text only; a stored embedding of another length, or
// a zero one, scores 0.
//
// Throws ServiceError whose detail() is the message text: the embedder's
// text (kind Embedding), the full-text search's texts, (Database) "Failed to
// prepare vector search: {}", "Failed to execute vector search: {}",
// "Failed to prepare fetch: {}", "Failed to fetch memories: {}", or the
// error of a stopped search (db::is_search_stop). Callers log any other
// failure and run fts_search_memories with the same arguments.
std::vector<Memory> hybrid_search_memories(const db::Database& db, std::string_view query,
                                           std::string_view project_id, MemoryTypes types,
                                           std::uint64_t limit, const QueryEmbedder& embed,
                                           db::SearchLimits& limits);

// The same under the limits of a search on `db` that starts now.
std::vector<Memory> hybrid_search_memories(const db::Database& db, std::string_view query,
                                           std::string_view project_id, MemoryTypes types,
                                           std::uint64_t limit,
                                           const QueryEmbedder& embed = embed_query);

}  // namespace ormelk::search
