// The session and message records every layer shares: what storage keeps
// of a message, what a transcript parse gives, and where an incremental
// parse of a transcript starts, and a stored message as marker detection
// reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ormelk::model {

// One message as storage keeps it: the value columns of a session_messages
// row in column order, without the row's ids and sequence number. Absent
// optional values are stored as NULL. A transcript parse always sets both
// texts; a message a client appends may leave them out.
struct MessageRecord {
  std::string role;
  std::optional<std::string> content_preview = std::nullopt;
  std::optional<std::string> search_content = std::nullopt;
  bool has_code = false;
  bool has_error = false;
  bool has_file_changes = false;
  std::optional<std::string> tool_name = std::nullopt;
  std::optional<std::string> tool_type = std::nullopt;
  std::optional<std::string> tool_summary = std::nullopt;
  std::int64_t byte_offset = 0;
  std::int64_t byte_length = 0;
  std::optional<std::int64_t> input_tokens = std::nullopt;
  std::optional<std::int64_t> output_tokens = std::nullopt;
  std::optional<std::int64_t> cache_read_tokens = std::nullopt;
  std::optional<std::int64_t> cache_creation_tokens = std::nullopt;
  std::optional<std::string> model = std::nullopt;
  std::string timestamp;

  bool operator==(const MessageRecord&) const = default;
};

// One message of a transcript parse: the record, and the 0-based index of
// its line among the lines handed to the parser (the message's sequence
// number before a caller rebases it).
struct ParsedMessage : MessageRecord {
  std::uint64_t line_index = 0;
};

// The result of one parse, owned by the caller.
struct ParsedSession {
  std::vector<ParsedMessage> messages;
  std::optional<std::string> title;
  std::optional<std::string> started_at;
  std::optional<std::int64_t> duration_ms;
  bool has_code = false;
  bool has_errors = false;
};

// What tells whether a transcript still holds the bytes a session was stored
// from, taken from the descriptor those bytes were read through: the file's
// identity (its inode, and its birth time where the file system keeps one,
// so that a new file given a freed inode number is told apart) and hashes of
// the first and of the last bytes before the stored size (at most 4 KiB
// each). A mark without its inode or hashes (a row of an older schema, or a
// file that shrank while it was marked) cannot vouch for its file.
struct FileMark {
  std::optional<std::uint64_t> inode;
  std::optional<std::int64_t> birth_ns;  // nanoseconds since the epoch
  std::optional<std::uint64_t> head_hash;
  std::optional<std::uint64_t> tail_hash;

  bool complete() const { return inode && head_hash && tail_hash; }
  // True when `now`, taken at the same stored size, is another file or other
  // bytes (an absent part is not compared).
  bool differs_from(const FileMark& now) const {
    auto differ = [](const auto& a, const auto& b) { return a && b != a; };
    return differ(inode, now.inode) || (birth_ns && now.birth_ns && *birth_ns != *now.birth_ns) ||
           differ(head_hash, now.head_hash) || differ(tail_hash, now.tail_hash);
  }

  bool operator==(const FileMark&) const = default;
};

// Where an incremental parse of a session starts: stored file size, stored
// message count and largest stored sequence number; (0, 0, -1) when nothing
// is stored. With them, the transcript path the session was stored from
// (empty when unknown) and its mark at the stored size.
struct IncrementalStart {
  std::int64_t file_size = 0;
  std::int64_t message_count = 0;
  std::int64_t max_sequence = -1;
  std::string file_path = {};
  FileMark mark = {};

  bool operator==(const IncrementalStart&) const = default;
};

// A store refused a transcript because its session id is already stored
// from another transcript that still exists (`holder`, the stored path).
struct SessionHeldElsewhere : std::runtime_error {
  explicit SessionHeldElsewhere(std::string holder_path)
      : std::runtime_error("session stored from another transcript"),
        holder(std::move(holder_path)) {}
  std::string holder;
};

// One stored message as marker detection reads it: the session_messages
// columns it needs. sequence_num is the message's "idx" in every marker
// prompt, reply and stored marker; byte_offset and byte_length place its line
// in the transcript file.
struct MarkerMessage {
  std::int32_t sequence_num = 0;
  std::string role;
  std::optional<std::string> content_preview;
  bool has_error = false;
  std::optional<std::string> tool_type;
  std::int64_t byte_offset = 0;
  std::int64_t byte_length = 0;
  std::string timestamp;
};

}  // namespace ormelk::model
