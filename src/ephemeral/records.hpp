// Records of the in-memory store: what a project, a session and a message
// look like while the service runs without a database.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "model/records.hpp"

namespace ormelk::ephemeral {

struct EphemeralProject {
  std::string id;  // random version-4 UUID, lower-case hyphenated
  std::string name;
  std::string folder_path;
  std::string created_at;  // RFC 3339 UTC
};

struct EphemeralSession {
  std::string id;
  std::string project_id;
  std::string file_path;
  std::string ai_tool;
  std::string created_at;  // when the session was last stored whole, RFC 3339 UTC
  std::optional<std::string> title;
  // Recency for eviction; only stores, appends, get_ephemeral_session and
  // update_ephemeral_session move it forward.
  std::chrono::steady_clock::time_point last_accessed{};
  std::uint64_t message_count = 0;  // every parsed message, not only the kept ones
  std::uint64_t file_size = 0;      // transcript length in bytes at the last store
  model::FileMark mark;             // of the transcript at file_size
  bool has_code = false;
  bool has_errors = false;
  bool is_hidden = false;
  bool title_generated = false;
};

// One message: the stored record with its sequence number. The search text
// is not kept in memory (nothing reads it there).
struct EphemeralMessage : model::MessageRecord {
  std::int64_t sequence_num = 0;

  bool operator==(const EphemeralMessage&) const = default;
};

// The in-memory record of one parsed message. sequence_num is the message's
// line_index and byte_offset is kept as parsed; an incremental caller rebases
// both afterwards.
EphemeralMessage clone_parsed_message(const model::ParsedMessage& message);

}  // namespace ormelk::ephemeral
