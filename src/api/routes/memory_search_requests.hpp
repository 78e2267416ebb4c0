// The query and body records of the memory search routes, as tables for the
// shared request readers, and what the handlers take from them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "api/routes/request_readers.hpp"
#include "db/memory_item_queries.hpp"
#include "db/message_search_queries.hpp"

namespace ormelk::api {

extern const RecordSpec kSearchMemoriesRequest;  // query (required), project_id, tags, limit
extern const RecordSpec kListMemoriesQuery;      // the 13 filter, sort and page keys
extern const RecordSpec kUpdateMemoryRequest;    // state, confidence, is_validated
extern const RecordSpec kSearchRequest;          // query (required), project_id, type, limit,
                                                 // role, has_code

// What a GET /memories query asks for. The filter's project_id is the
// client's value; the handler resolves it.
struct MemoryListRequest {
  db::MemoryListFilter filter;
  std::int64_t limit = 100;
  std::int64_t offset = 0;
  // Present (possibly empty) when `tags` or else `tag` was given.
  std::optional<std::vector<std::string>> tags;
};

MemoryListRequest memory_list_request_of(const nlohmann::json& query);
db::MemoryChanges memory_changes_of(const nlohmann::json& body);
db::MessageSearch message_search_of(const nlohmann::json& body);

}  // namespace ormelk::api
