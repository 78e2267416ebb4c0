// The query and body records of the project routes, as tables for the shared
// request readers, and their conversion into the storage inputs.
#pragma once

#include <nlohmann/json.hpp>

#include "api/routes/request_readers.hpp"
#include "db/project_queries.hpp"

namespace ormelk::api {

// Query records.
extern const RecordSpec kListProjectsQuery;    // limit, offset
extern const RecordSpec kResolveProjectQuery;  // path (required)

// Body records.
extern const RecordSpec kCreateProjectRequest;  // name, folder_path (required), four texts
extern const RecordSpec kUpdateProjectRequest;  // name, description, repo_url, language, framework

// The storage inputs of bodies the readers accepted.
db::NewProject new_project_of(const nlohmann::json& body);
db::ProjectChanges project_changes_of(const nlohmann::json& body);

}  // namespace ormelk::api
