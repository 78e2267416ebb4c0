// The query and body records of the session routes, as tables for the shared
// request readers, and their conversion into the storage inputs.
#pragma once

#include <nlohmann/json.hpp>

#include "api/routes/request_readers.hpp"
#include "db/session_queries.hpp"

namespace ormelk::api {

// Query records.
extern const RecordSpec kListSessionsQuery;     // project_id, limit, offset, include_hidden
extern const RecordSpec kSessionMessagesQuery;  // limit, offset
extern const RecordSpec kSessionBytesQuery;     // offset
extern const RecordSpec kSessionSearchQuery;    // q (required), limit

// Body records.
extern const RecordSpec kUpdateSessionRequest;       // title, is_hidden
extern const RecordSpec kParsedMessageInput;         // the 17 members of one parsed message
extern const RecordSpec kAppendMessagesRequest;      // messages, new_file_size, new_file_modified
extern const RecordSpec kUpdateAgentSummaryRequest;  // agent_file_path, four counts, model

// The storage inputs of bodies the readers accepted.
db::AppendMessagesInput append_input_of(const nlohmann::json& body);
db::AgentSummaryInput agent_summary_input_of(const nlohmann::json& body);

}  // namespace ormelk::api
