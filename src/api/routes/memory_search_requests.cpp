/*
 * Defines which fields the memory and search requests accept and turns checked JSON into the
 * structs that the queries take. The record specs come first in the path: a handler reads its body
 * or query string against one, then passes the resulting object to the matching function here.
 * These functions therefore check no types themselves; they settle defaults and which of two
 * overlapping fields wins.
 */
#include "api/routes/memory_search_requests.hpp"

#include "search/tag_filter.hpp"

namespace ormelk::api {
namespace {

using nlohmann::json;

constexpr TypeSpec kTextList = list_of(kText);

constexpr FieldSpec kSearchMemoriesFields[] = {
    {"query", kText, true}, {"project_id", kText}, {"tags", kTextList}, {"limit", kI64}};

// Here tags is a single text that split_tag_filter takes apart, while the search body above takes
// a JSON list.
constexpr FieldSpec kListMemoriesFields[] = {
    {"project_id", kText},    {"session_id", kText},   {"memory_type", kText},
    {"memory_types", kText},  {"state", kText},        {"limit", kI64},
    {"offset", kI64},         {"sort_by", kText},      {"sort_order", kText},
    {"min_confidence", kF64}, {"is_validated", kBool}, {"tag", kText},
    {"tags", kText}};

constexpr FieldSpec kUpdateMemoryFields[] = {
    {"state", kText}, {"confidence", kF64}, {"is_validated", kBool}};

constexpr FieldSpec kSearchFields[] = {{"query", kText, true}, {"project_id", kText},
                                       {"type", kText},        {"limit", kI64},
                                       {"role", kText},        {"has_code", kBool}};

// An absent key gives nullopt, but an empty string is returned as a value, so callers can tell the
// two apart.
std::optional<std::string> text(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  return it->get<std::string>();
}

// The comma-separated kinds, each trimmed, empty pieces dropped.
std::vector<std::string> split_kinds(std::string_view value) {
  // For "a, ,b" the pieces are "a", " " and "b", and the result is a and b. An empty value or a
  // lone comma gives an empty list.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    const std::string_view piece = search::trim_white_space(value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// A const at namespace scope is private to its source file unless an extern declaration comes
// before it, so the header include must stay for other files to link to these.
const RecordSpec kSearchMemoriesRequest{"struct SearchMemoriesRequest", kSearchMemoriesFields};
const RecordSpec kListMemoriesQuery{"struct ListMemoriesQuery", kListMemoriesFields};
const RecordSpec kUpdateMemoryRequest{"struct UpdateMemoryRequest", kUpdateMemoryFields};
const RecordSpec kSearchRequest{"struct SearchRequest", kSearchFields};

MemoryListRequest memory_list_request_of(const json& query) {
  MemoryListRequest out;
  db::MemoryListFilter& f = out.filter;
  f.project_id = text(query, "project_id");
  f.session_id = text(query, "session_id");
  if (auto types = text(query, "memory_types")) {
    f.memory_types = split_kinds(*types);  // memory_type is ignored beside it
  } else {
    f.memory_type = text(query, "memory_type");
  }
  f.state = text(query, "state");
  if (query.contains("min_confidence")) f.min_confidence = query["min_confidence"].get<double>();
  // False and absent mean the same: no filter on validation, not a list of unvalidated memories.
  f.validated_only = query.value("is_validated", false);
  // An absent optional compares unequal to the text, so it gives false. The match is exact: "asc"
  // sorts ascending, "ASC" does not.
  f.sort_by_extracted_at = text(query, "sort_by") == "extracted_at";
  f.ascending = text(query, "sort_order") == "asc";
  // The type of the default decides the type that value returns, so a plain 100 would read the
  // limit as an int.
  out.limit = query.value("limit", std::int64_t{100});
  out.offset = query.value("offset", std::int64_t{0});
  auto tags = text(query, "tags");
  // The single tag counts only when tags is absent; an empty tags still wins.
  if (!tags) tags = text(query, "tag");
  if (tags) out.tags = search::split_tag_filter(*tags);
  return out;
}

// Absent fields stay unset and so unchanged, which makes is_validated false a real change here.
db::MemoryChanges memory_changes_of(const json& body) {
  db::MemoryChanges changes;
  changes.state = text(body, "state");
  if (body.contains("confidence")) changes.confidence = body["confidence"].get<double>();
  if (body.contains("is_validated")) changes.is_validated = body["is_validated"].get<bool>();
  return changes;
}

// Only query is read without a presence check, as the one required field; type is not carried
// over.
db::MessageSearch message_search_of(const json& body) {
  db::MessageSearch search;
  search.query = body["query"].get<std::string>();
  search.project_id = text(body, "project_id");
  search.role = text(body, "role");
  search.limit = body.value("limit", std::int64_t{100});
  search.has_code = body.value("has_code", false);
  return search;
}

}  // namespace ormelk::api
