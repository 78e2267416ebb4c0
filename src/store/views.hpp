// The JSON views of the in-memory records, as the session and project
// routes show them (the database's views come from its queries). Texts that
// are not valid UTF-8 are shown with U+FFFD.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "ephemeral/records.hpp"

namespace ormelk::store {

// The nine members of a session, keys in byte order.
nlohmann::json ephemeral_session_json(const ephemeral::EphemeralSession& session);

// The eighteen members of a message view; `session_id` as given.
nlohmann::json ephemeral_message_json(const ephemeral::EphemeralMessage& message,
                                      const std::string& session_id);

// The four members of a project.
nlohmann::json ephemeral_project_json(const ephemeral::EphemeralProject& project);

}  // namespace ormelk::store
