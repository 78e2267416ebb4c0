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

// A whole parsed transcript. `parsed_size` is the number of bytes of the file
// the parse accounts for; it is stored as the session's file size.
struct WholeSession {
  std::string session_id;
  std::string file_path;  // the path as text
  std::filesystem::path path;
  std::string ai_tool;
  model::ParsedSession parsed;
  std::uint64_t parsed_size = 0;
};

// The project the session was stored in; nothing when it was skipped (its
// folder belongs to no project). Throws model::SessionHeldElsewhere, storing
// nothing, while the session id is stored from another transcript that
// still exists; when that one is gone, this transcript takes it over.
boost::asio::awaitable<std::optional<std::string>> store_whole_session(SharedSessionStore store,
                                                                       WholeSession session);

// Whether a whole transcript can be stored while it is read and parsed in
// pieces: with either store (the in-memory one collects the pieces' messages
// without their search texts, then stores them whole).
bool stores_in_pieces(const SharedSessionStore& store);

// A whole transcript to read, parse and store in pieces.
struct PiecewiseSession {
  std::string session_id;
  std::string file_path;  // the path as text
  std::filesystem::path path;
  std::string ai_tool;
  std::shared_ptr<parser::TranscriptPieces> pieces;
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
};

// The session's message count after the append.
boost::asio::awaitable<std::uint64_t> store_new_messages(SharedSessionStore store,
                                                         NewMessages batch);

// True when a store failed for a cause that may pass by itself: the database
// was busy or locked (another process held its lock past the busy timeout)
// or the disk was full. The same store may then succeed later without the
// transcript changing.
bool store_failure_may_pass(const std::exception& error) noexcept;

}  // namespace ormelk::store
