// The JSON views of the in-memory records, as the session and project
// routes show them (the database's views come from its queries). Texts that
// are not valid UTF-8 are shown with U+FFFD.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "base/json_writer.hpp"
#include "ephemeral/records.hpp"

namespace ormelk::store {

// Writes the nine members of a session, keys in byte order.
void write_ephemeral_session(base::JsonWriter& out, const ephemeral::EphemeralSession& session);

// Writes the eighteen members of a message view; `session_id` as given.
void write_ephemeral_message(base::JsonWriter& out, const ephemeral::EphemeralMessage& message,
                             const std::string& session_id);

// The four members of a project.
nlohmann::json ephemeral_project_json(const ephemeral::EphemeralProject& project);

}  // namespace ormelk::store
