/*
 * Declares which fields each project route accepts and converts accepted input into the storage
 * records. A request is first read against one of the RecordSpec tables, and only then do the two
 * converters run on the resulting JSON. They rely on that order, since they do not check types or
 * required fields themselves.
 */
#include "api/routes/project_requests.hpp"

namespace ormelk::api {

using nlohmann::json;

namespace {

// Each entry gives the field's name, its type and whether it is required.
constexpr FieldSpec kListProjectsFields[] = {
    {"limit", kI64, false},
    {"offset", kI64, false},
};

constexpr FieldSpec kResolveProjectFields[] = {
    {"path", kText, true},
};

constexpr FieldSpec kCreateProjectFields[] = {
    {"name", kText, true},      {"folder_path", kText, true}, {"description", kText, false},
    {"repo_url", kText, false}, {"language", kText, false},   {"framework", kText, false},
};

// Nothing is required, so a change may name any subset of these fields. There is no `folder_path`
// here, so an update does not carry a new path.
constexpr FieldSpec kUpdateProjectFields[] = {
    {"name", kText, false},     {"description", kText, false}, {"repo_url", kText, false},
    {"language", kText, false}, {"framework", kText, false},
};

// A missing key and an explicit null both give nullopt. An empty string is a value and is kept as
// such.
std::optional<std::string> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

const RecordSpec kListProjectsQuery{"struct ListProjectsQuery", kListProjectsFields};
const RecordSpec kResolveProjectQuery{"struct ResolveProjectQuery", kResolveProjectFields};
const RecordSpec kCreateProjectRequest{"struct CreateProjectRequest", kCreateProjectFields};
const RecordSpec kUpdateProjectRequest{"struct UpdateProjectRequest", kUpdateProjectFields};

db::NewProject new_project_of(const json& body) {
  db::NewProject project;
  // `at` throws on a missing key, which the required flags of the create table rule out for a body
  // that passed the reader.
  project.name = body.at("name").get<std::string>();
  project.folder_path = body.at("folder_path").get<std::string>();
  project.description = optional_text(body, "description");
  project.repo_url = optional_text(body, "repo_url");
  project.language = optional_text(body, "language");
  project.framework = optional_text(body, "framework");
  return project;
}

// A field left out of the body stays nullopt here, so an empty object gives a record with no
// changes set.
db::ProjectChanges project_changes_of(const json& body) {
  db::ProjectChanges changes;
  changes.name = optional_text(body, "name");
  changes.description = optional_text(body, "description");
  changes.repo_url = optional_text(body, "repo_url");
  changes.language = optional_text(body, "language");
  changes.framework = optional_text(body, "framework");
  return changes;
}

}  // namespace ormelk::api
