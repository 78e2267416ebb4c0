/*
 * Finds the memories of one project for a query and renders them as text or JSON.
 * search_project_memories derives the search text and the type list, fetches candidates through
 * find_candidates, filters them by tag and records the access; the formatting functions only
 * render a list that has already been found. They derive the search text and types again with the
 * same helpers, so an answer names what was really searched for. One SearchLimits object runs
 * through the hybrid search and its fall-back, so both draw on one budget.
 */
#include "context/context_search.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/query_bound.hpp"
#include "context/memory_text.hpp"
#include "context/percent.hpp"
#include "context/white_space.hpp"
#include "db/search_limit.hpp"
#include "search/limits.hpp"
#include "search/memory_search.hpp"

namespace ormelk::context {
namespace {

// Candidates examined per returned memory when tags narrow the result.
constexpr std::uint64_t kTagWidening = 5;

// The separator depends on the index, not on whether `out` is still empty, so an empty part keeps
// its place: "" and "a" joined by ", " give ", a".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Tags must match exactly, case included. An empty `wanted` list passes every memory, because
// all_of is true over an empty range.
bool has_every_tag(const Memory& memory, const std::vector<std::string>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& tag) {
    return std::find(memory.tags.begin(), memory.tags.end(), tag) != memory.tags.end();
  });
}

// Every read on a reader under `limits`; a stopped search is not retried as
// full text.
std::vector<Memory> find_candidates(const db::Database& db, std::string_view project_id,
                                    const std::string& text, const std::vector<MemoryType>& types,
                                    std::uint64_t n, const char* log_target,
                                    const search::QueryEmbedder& embed, db::SearchLimits& limits) {
  // With no text there is nothing to match or embed, so the memories are browsed, still under the
  // caller's limits.
  if (text.empty()) {
    return db::search_read(db, limits, [&](SQLite::Database& c) {
      return search::browse_memories(c, project_id, types, n);
    });
  }
  try {
    return search::hybrid_search_memories(db, text, project_id, types, n, embed, limits);
  } catch (const base::ServiceError& error) {
    // A stopped search must leave here: the full-text search below would run on the same `limits`
    // the stopped one has already used up.
    if (db::is_search_stop(error)) throw;
    base::log_debug(log_target, "Hybrid search failed, falling back to FTS5: {}",
                    base::failure_text(error));
  }
  // Outside the try block, so a failure of this last resort reaches the caller.
  return db::search_read(db, limits, [&](SQLite::Database& c) {
    return search::fts_search_memories(c, text, project_id, types, n);
  });
}

// One entry of both texts; the tool's also shows the memory's context.
void append_entry(std::string& text, std::size_t number, const Memory& memory, bool with_context) {
  // A confidence of 0.85 gives a first line such as "1. [Fact] Title (confidence: 85%)"; the lines
  // after it are indented by three spaces.
  text +=
      fmt::format("{}. [{}] {} (confidence: {}%)\n", number, memory_type_label(memory.memory_type),
                  memory.title, confidence_percent(memory.confidence));
  text += fmt::format("   {}\n", memory.content);
  if (with_context && memory.context) text += fmt::format("   Context: {}\n", *memory.context);
  if (!memory.tags.empty()) text += fmt::format("   Tags: {}\n", join(memory.tags, ", "));
  text += "\n";
}

// Built from type_filter, so the labels show the kinds actually searched, in display form, and not
// the names as the client wrote them.
std::vector<std::string> type_labels(const ContextQuery& query) {
  std::vector<std::string> labels;
  for (MemoryType type : type_filter(query)) labels.emplace_back(memory_type_label(type));
  return labels;
}

}  // namespace

std::string search_text(const ContextQuery& query) {
  // Trimming comes before the cut, so leading white space does not use up the bound.
  return std::string(base::bound_query(trim_white_space(query.query)));
}

std::vector<MemoryType> type_filter(const ContextQuery& query) {
  std::vector<MemoryType> types;
  // A missing list and a list with only unknown names both give an empty result, which the
  // searches take as all kinds and not as none.
  if (!query.memory_types) return types;
  for (const std::string& name : *query.memory_types) {
    if (auto type = model::parse_memory_type(name)) types.push_back(*type);
  }
  return types;
}

std::vector<Memory> search_project_memories(const db::Database& db, std::string_view project_id,
                                            const ContextQuery& query, const char* log_target,
                                            const search::QueryEmbedder& embed,
                                            std::optional<db::SearchLimits> limits) {
  const std::string text = search_text(query);
  const std::vector<MemoryType> types = type_filter(query);
  // Tags are checked only after the search, so more candidates are requested to make up for those
  // dropped: a limit of 10 asks for 50. Fewer than `limit` may still come back when too few of
  // them carry the tags.
  const std::uint64_t n =
      query.tags ? search::scaled_limit(query.limit, kTagWidening) : query.limit;
  // Set before the first read, so the time or work of every read counts against it; from here on
  // the optional holds a value and may be dereferenced.
  if (!limits) limits = db::search_limits(db);
  std::vector<Memory> found =
      find_candidates(db, project_id, text, types, n, log_target, embed, *limits);

  std::vector<Memory> result;
  for (Memory& memory : found) {
    // Tested before adding, so a limit of 0 returns nothing. The candidates' order, best first, is
    // kept.
    if (result.size() >= query.limit) break;
    if (query.tags && !has_every_tag(memory, *query.tags)) continue;
    result.push_back(std::move(memory));
  }
  // Only the returned memories count as accessed, not the candidates dropped above. An empty
  // result skips the call and so does not take the writer.
  if (!result.empty()) {
    try {
      search::touch_memories(db, memory_ids({&result}));
    } catch (const std::exception&) {
      // the access record is best effort
    }
  }
  return result;
}

// Inside this body the parameter `search_text` hides the function of that name; callers pass the
// finished text, not the raw query.
std::string format_context_search(std::string_view project_name, std::string_view search_text,
                                  const std::vector<Memory>& memories) {
  if (memories.empty()) {
    if (search_text.empty()) return fmt::format("No memories found in project '{}'.", project_name);
    return fmt::format("No memories found for query '{}' in project '{}'.", search_text,
                       project_name);
  }
  std::string text =
      search_text.empty()
          ? fmt::format("Found {} memories in project '{}':\n\n", memories.size(), project_name)
          : fmt::format("Found {} memories in project '{}' for query '{}':\n\n", memories.size(),
                        project_name, search_text);
  std::size_t number = 0;
  for (const Memory& memory : memories) append_entry(text, ++number, memory, false);
  return text;
}

nlohmann::json context_search_json(std::string_view project_name, const ContextQuery& query,
                                   const std::vector<Memory>& memories) {
  nlohmann::json out = nlohmann::json::object();
  // Here the name means the function, so the text block shows the trimmed and bounded query.
  out["formatted_text"] = format_context_search(project_name, search_text(query), memories);
  out["memories"] = search::memory_to_json(memories);
  out["project_name"] = project_name;
  return out;
}

std::string format_search_tool_text(std::string_view project_name, const ContextQuery& query,
                                    const std::vector<Memory>& memories) {
  const std::string text = search_text(query);
  if (memories.empty()) {
    // Each clause brings its own leading space and wording, so any of them can be absent: "No
    // memories found for query 'x' with types [Fact] in project 'p'."
    std::string out = "No memories found";
    if (!text.empty()) out += fmt::format(" for query '{}'", text);
    if (query.memory_types) out += fmt::format(" with types [{}]", join(type_labels(query), ", "));
    if (query.tags) out += fmt::format(" with tags [{}]", join(*query.tags, ", "));
    out += fmt::format(" in project '{}'.", project_name);
    return out;
  }
  // The clauses are collected first so that commas fall only between those present: "Found 2
  // memories in project 'p' for query 'x', tags [a, b]:". With no clause the colon directly
  // follows the project name.
  std::vector<std::string> parts;
  if (!text.empty()) parts.push_back(fmt::format("for query '{}'", text));
  if (query.memory_types)
    parts.push_back(fmt::format("types [{}]", join(type_labels(query), ", ")));
  if (query.tags) parts.push_back(fmt::format("tags [{}]", join(*query.tags, ", ")));
  std::string out = fmt::format("Found {} memories in project '{}'", memories.size(), project_name);
  if (!parts.empty()) {
    out += ' ';
    out += join(parts, ", ");
  }
  out += ":\n\n";
  std::size_t number = 0;
  for (const Memory& memory : memories) append_entry(out, ++number, memory, true);
  return out;
}

}  // namespace ormelk::context
