// Records of the in-memory store: what a project, a session and a message
// look like while the service runs without a database.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// The last `cap` messages of a run that comes in batches, and the run's
// length: what the store keeps of a session, collected without making more
// than the last `cap` of a batch or holding more than `cap` in all.
class MessageTail {
 public:
  explicit MessageTail(std::uint64_t cap) : cap_(cap) {}

  // Adds the next `n` messages of the run; make(i) makes the batch's i-th
  // (0-based), called in order for the last `cap` of the n only.
  void add(std::size_t n, const std::function<EphemeralMessage(std::size_t)>& make);
  // Every message added, kept or not.
  std::uint64_t count() const noexcept { return count_; }
  // The kept messages in run order; none are kept afterwards (count() stays).
  std::vector<EphemeralMessage> take();

 private:
  std::uint64_t cap_;
  std::uint64_t count_ = 0;
  std::vector<EphemeralMessage> ring_;  // full at cap_: oldest at next_
  std::size_t next_ = 0;
};

}  // namespace ormelk::ephemeral
