// Context search: the memories of one project that an AI tool should see,
// found by hybrid search (with full-text search as the fall-back) or, with
// no search text, browsed by confidence; optionally narrowed to those that
// carry every requested tag. Shared by the route and the MCP tool.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/memory_lists.hpp"
#include "db/database.hpp"
#include "db/search_limit.hpp"
#include "search/hybrid_search.hpp"

namespace ormelk::context {

inline constexpr std::uint64_t kDefaultSearchLimit = 10;

// What a client asks for, as read from its request.
struct ContextQuery {
  std::string query;  // as given ("" when absent)
  std::optional<std::vector<std::string>> memory_types;
  std::optional<std::vector<std::string>> tags;
  std::uint64_t limit = kDefaultSearchLimit;
};

// The search text: the query without Unicode white space at both ends, cut
// to the bound of a search query (base::bound_query). It is what the
// searches look for and what the answers name.
std::string search_text(const ContextQuery& query);

// The recognised kinds of memory_types, in the given order (unknown names
// dropped); empty means all kinds.
std::vector<MemoryType> type_filter(const ContextQuery& query);

// At most `limit` memories, best first (browse: highest confidence first),
// every returned one recorded as accessed once (failure ignored). Every
// read runs on a reader under the search limits of `db`; only the access
// record, after the reads, takes the writer. A failed hybrid search is
// logged at DEBUG under `log_target` and replaced by a full-text search,
// unless it was stopped by its limits. Throws ServiceError whose
// failure_text() is the failing full-text search's or browse's text, or
// the stopped search's (db::is_search_stop).
// `limits` are those of the search (db::search_limits), made before its
// first read, so the reads share their budget; none: those of a search on
// `db` that starts now.
std::vector<Memory> search_project_memories(
    const db::Database& db, std::string_view project_id, const ContextQuery& query,
    const char* log_target, const search::QueryEmbedder& embed = search::embed_query,
    std::optional<db::SearchLimits> limits = {});

// The route's text block ("Found {} memories in project '{}' for query …").
std::string format_context_search(std::string_view project_name, std::string_view search_text,
                                  const std::vector<Memory>& memories);

// The route's answer object: formatted_text, memories, project_name.
nlohmann::json context_search_json(std::string_view project_name, const ContextQuery& query,
                                   const std::vector<Memory>& memories);

// The tool's text, whose header names the query, kinds and tags asked for
// and whose entries show each memory's context.
std::string format_search_tool_text(std::string_view project_name, const ContextQuery& query,
                                    const std::vector<Memory>& memories);

}  // namespace ormelk::context
