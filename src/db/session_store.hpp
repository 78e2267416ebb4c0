// The database side of session ingestion: storing whole parsed transcripts,
// appending incrementally parsed messages, and reading where an incremental
// parse starts.
//
// Every function takes the writer connection the caller holds (inside a
// run_db_blocking job). Each store job is one BEGIN IMMEDIATE transaction:
// a failure rolls the whole job back, so the session's earlier rows stay as
// they were. The detail() of a thrown error is the step's text with SQLite's
// message ("Failed to begin transaction: database is locked").
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "parser/transcript_pieces.hpp"
#include "platform/regular_file.hpp"

namespace ormelk::db {

class Connection;  // db/connection.hpp

// A whole parsed transcript, as the full parse hands it over.
struct StoreSessionRequest {
  std::string session_id;
  std::string file_path;       // the transcript's path as text
  std::filesystem::path path;  // the same path, to find its folder
  std::string ai_tool;
  std::optional<std::string> title;
  std::optional<std::int64_t> duration_ms;
  std::string created_at;  // RFC 3339
  std::string indexed_at;  // RFC 3339
  std::uint64_t message_count = 0;
  bool has_code = false;
  bool has_errors = false;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> file_modified;
  model::FileMark mark;                        // at file_size
  std::vector<model::ParsedMessage> messages;  // in parse order
};

// A whole transcript that the store job reads and parses itself, in pieces.
struct PiecewiseStoreRequest {
  std::string session_id;
  std::string file_path;       // the transcript's path as text
  std::filesystem::path path;  // the same path, to find its folder
  std::string ai_tool;
  std::string default_created_at;  // RFC 3339, when no message has a start time
  std::string indexed_at;          // RFC 3339
  std::optional<std::string> file_modified;
  // The descriptor the pieces are read through, which the mark is taken
  // from; no mark without it.
  std::shared_ptr<const platform::RegularFile> file;
};

// What a piecewise store stored.
struct StoredPieces {
  std::string project_id;
  std::uint64_t message_count = 0;
};

// Messages parsed from bytes appended to a transcript.
struct IncrementalStoreRequest {
  std::string session_id;
  std::vector<model::ParsedMessage> messages;  // in parse order
  std::uint64_t message_count = 0;             // stored count + new messages
  std::optional<std::int64_t> file_size;
  std::optional<std::string> file_modified;
  model::FileMark mark;  // at file_size
  bool has_code = false;
  bool has_errors = false;
  std::string indexed_at;
  std::int64_t sequence_base = 0;  // largest stored sequence_num + 1
  std::int64_t offset_base = 0;    // stored file size: where the new bytes begin
};

// Bytes appended to a transcript, to read, parse and store in pieces.
struct IncrementalPiecesRequest {
  std::string session_id;
  std::uint64_t message_count = 0;  // the stored count
  std::optional<std::string> file_modified;
  std::string indexed_at;
  std::int64_t sequence_base = 0;  // largest stored sequence_num + 1
  std::int64_t offset_base = 0;    // stored file size: where the pieces begin
  // The descriptor the pieces are read through, which the mark is taken
  // from; no mark without it.
  std::shared_ptr<const platform::RegularFile> file;
};

// Finds the project, upserts the sessions row and replaces all of the
// session's messages. Gives the project's id, or nothing when the
// transcript belongs to no project (then nothing is stored). Throws
// ServiceError (Database) naming the failed step ("Failed to insert message
// 2: ..."). A session id stored from another transcript that still exists
// is refused (model::SessionHeldElsewhere, nothing written); when that
// transcript is gone, this one takes the session over (its path and
// project).
std::optional<std::string> store_parsed_session(SQLite::Database& connection,
                                                const StoreSessionRequest& request);

// store_parsed_session for a transcript too large to hold parsed: in the one
// transaction, finds the project, upserts the sessions row, deletes the old
// messages, inserts the messages of `pieces` piece by piece as they are read
// and parsed, then writes the session's totals. The rows are exactly those
// store_parsed_session writes for the same transcript parsed whole. Nothing
// when the transcript belongs to no project (then nothing is read or
// stored). Throws ServiceError naming the failed step, or what reading the
// pieces throws (Io), or SessionHeldElsewhere as store_parsed_session does;
// in every case the session's earlier rows stay.
std::optional<StoredPieces> store_session_in_pieces(SQLite::Database& connection,
                                                    const PiecewiseStoreRequest& request,
                                                    parser::TranscriptPieces& pieces);

// Updates the session's counters (flags can only be raised), raises its
// duration by the active time the new messages' timestamps add after the
// latest stored one (never lowers it), and adds the new messages, skipping
// (session_id, sequence_num) pairs already stored. Throws ServiceError
// (Database) naming the failed step.
void store_incremental_messages(SQLite::Database& connection,
                                const IncrementalStoreRequest& request);

// store_incremental_messages for appended bytes too many to hold parsed: in
// the one transaction, the messages of `pieces` (positions relative to the
// stored size) are inserted piece by piece as they are read and parsed, then
// the session's counters and mark are written. The rows are exactly those
// store_incremental_messages writes for the same bytes parsed whole. Gives
// the number of new messages; with none, nothing is written. Throws
// ServiceError naming the failed step, or what reading the pieces throws
// (Io); in every case the session's earlier rows stay.
std::uint64_t store_incremental_pieces(SQLite::Database& connection,
                                       const IncrementalPiecesRequest& request,
                                       parser::TranscriptPieces& pieces);

// Where an incremental parse of the session starts. Never fails: failed
// queries read as a session not stored.
model::IncrementalStart read_incremental_start(SQLite::Database& connection,
                                               const std::string& session_id) noexcept;

// A stored session's transcript path (as stored) and stored size (0 when
// NULL).
struct StoredTranscriptSize {
  std::string file_path;
  std::int64_t file_size = 0;
};

// Every stored session's transcript path and size, in no fixed order; rows
// whose values do not convert are left out. Throws ServiceError (Database)
// when the statement cannot be prepared or stepped.
std::vector<StoredTranscriptSize> list_stored_transcript_sizes(Connection& connection);

// The id of the project whose folder_path is the transcript's folder,
// creating that project when there is none. Nothing when the path has no
// folder, the folder is a temporary one, or the project cannot be created.
std::optional<std::string> find_or_create_transcript_project(SQLite::Database& connection,
                                                             const std::filesystem::path& path);

// True for the encoded folder names of the temporary folders (/tmp,
// /private/tmp, /var/folders, /private/var/folders) and of the root.
bool is_temp_project_folder(std::string_view folder_name);

// The project name that an encoded transcript folder name stands for; looks
// at the file system to tell where the project's own name begins.
std::string decode_project_name(std::string_view folder_name);

}  // namespace ormelk::db
