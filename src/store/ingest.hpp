// The three storing steps of ingestion, each with one branch per kind of
// store.
//
// The steps are awaitables for the file-event tasks. Database work runs on
// the blocking pool with the writer connection held; in-memory work runs on
// the calling task under the store's own locks. A failure throws
// ServiceError; a failed database step is a Database error whose detail()
// names the step ("Failed to insert message 2: ...").
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/records.hpp"
#include "parser/transcript_pieces.hpp"
#include "platform/regular_file.hpp"
#include "store/store.hpp"

namespace ormelk::store {

// Stored size, message count and largest sequence number; (0, 0, -1) for a
// session not stored.
boost::asio::awaitable<model::IncrementalStart> read_start_point(SharedSessionStore store,
                                                                 std::string session_id);

// A stored transcript: its path and the size its session was stored at.
struct StoredSize {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// Every transcript the database holds a session of; none in memory, where
// nothing outlives the process. Read on a reader connection, so it never
// waits for the writer.
boost::asio::awaitable<std::vector<StoredSize>> stored_transcript_sizes(SharedSessionStore store);

// The descriptor a transcript was read through: what is stored of the file
// (its mark, last-write time) is taken from it, not from the path, which
// may name another file by then.
using SharedFile = std::shared_ptr<const platform::RegularFile>;

// A whole parsed transcript. `parsed_size` is the number of bytes of the file
// the parse accounts for; it is stored as the session's file size. `mark`
// and `modified` are the read file's, at that size.
struct WholeSession {
  std::string session_id;
  std::string file_path;  // the path as text
  std::filesystem::path path;
  std::string ai_tool;
  model::ParsedSession parsed;
  std::uint64_t parsed_size = 0;
  model::FileMark mark;
  std::optional<std::string> modified;  // RFC 3339
};

// The project the session was stored in; nothing when it was skipped (its
// folder belongs to no project). Throws model::SessionHeldElsewhere, storing
// nothing, while the session id is stored from another transcript that
// still exists; when that one is gone, this transcript takes it over.
boost::asio::awaitable<std::optional<std::string>> store_whole_session(SharedSessionStore store,
                                                                       WholeSession session);

// Whether a whole transcript can be stored while it is read and parsed in
// pieces: with either store (the in-memory one collects the messages it
// keeps of the pieces, without their search texts, then stores them whole).
bool stores_in_pieces(const SharedSessionStore& store);

// A whole transcript to read, parse and store in pieces.
struct PiecewiseSession {
  std::string session_id;
  std::string file_path;  // the path as text
  std::filesystem::path path;
  std::string ai_tool;
  std::shared_ptr<parser::TranscriptPieces> pieces;
  SharedFile file;                      // the pieces' descriptor
  std::optional<std::string> modified;  // RFC 3339
};

// What a piecewise store stored.
struct StoredTranscript {
  std::string project_id;
  std::uint64_t message_count = 0;
};

// store_whole_session for a transcript read and parsed piece by piece inside
// the one database job that stores it (CPU work and file reads only while
// the writer is held), or on the blocking pool before the in-memory store
// takes it; the rows are those of a whole parse. Nothing when it was skipped
// (its folder belongs to no project; nothing is read then). Throws what reading the pieces
// throws (Io), the failed database step, or SessionHeldElsewhere as
// store_whole_session does.
boost::asio::awaitable<std::optional<StoredTranscript>> store_session_in_pieces(
    SharedSessionStore store, PiecewiseSession session);

// Messages parsed from the bytes after the stored size. Message offsets and
// line indexes are relative to the start of those bytes.
struct NewMessages {
  std::string session_id;
  std::filesystem::path path;
  model::ParsedSession parsed;
  model::IncrementalStart start;
  std::uint64_t parsed_size = 0;  // stored size + bytes the parse accounts for
  model::FileMark mark;           // of the read file at parsed_size
  std::optional<std::string> modified;
};

// The session's message count after the append.
boost::asio::awaitable<std::uint64_t> store_new_messages(SharedSessionStore store,
                                                         NewMessages batch);

// Bytes appended after the stored size, to read, parse and store in pieces
// (positions the pieces give count from the stored size).
struct NewPieces {
  std::string session_id;
  std::filesystem::path path;
  model::IncrementalStart start;
  std::shared_ptr<parser::TranscriptPieces> pieces;
  SharedFile file;  // the pieces' descriptor
  std::optional<std::string> modified;
};

// What an append in pieces stored: nothing at all when the bytes gave no
// message.
struct StoredAppend {
  std::uint64_t new_messages = 0;
  std::uint64_t message_count = 0;  // the session's, after the append
};

// store_new_messages for appended bytes read and parsed piece by piece:
// inside the one database job that stores them, or on the blocking pool
// before the in-memory store takes the ones it keeps (without their search
// texts). The stored messages are those of the same bytes parsed whole.
// Throws what reading the pieces throws (Io) or the failed database step.
boost::asio::awaitable<StoredAppend> store_new_pieces(SharedSessionStore store, NewPieces batch);

// True when a store failed for a cause that may pass by itself: the database
// was busy or locked (another process held its lock past the busy timeout)
// or the disk was full. The same store may then succeed later without the
// transcript changing.
bool store_failure_may_pass(const std::exception& error) noexcept;

}  // namespace ormelk::store
