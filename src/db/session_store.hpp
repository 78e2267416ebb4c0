// The database side of session ingestion: storing whole parsed transcripts,
// appending incrementally parsed messages, and reading where an incremental
// parse starts.
//
// Every function takes the writer connection the caller holds (inside a
// run_db_blocking job). Each store job is one BEGIN IMMEDIATE transaction:
// a failure rolls the whole job back, so the session's earlier rows stay as
// they were.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/parsed_session.hpp"

namespace ormelk::db {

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
  std::vector<parser::ParsedMessage> messages;  // in parse order
};

// Outcome of store_parsed_session: stored in `project_id`, skipped (both
// empty: the transcript belongs to no project), or failed with `error`.
struct StoreSessionResult {
  std::optional<std::string> project_id;
  std::optional<std::string> error;

  bool stored() const { return project_id.has_value(); }
  bool failed() const { return error.has_value(); }
};

// Messages parsed from bytes appended to a transcript.
struct IncrementalStoreRequest {
  std::string session_id;
  std::vector<parser::ParsedMessage> messages;  // in parse order
  std::uint64_t message_count = 0;              // stored count + new messages
  std::optional<std::int64_t> file_size;
  std::optional<std::string> file_modified;
  bool has_code = false;
  bool has_errors = false;
  std::string indexed_at;
  std::int64_t sequence_base = 0;  // largest stored sequence_num + 1
  std::int64_t offset_base = 0;    // stored file size: where the new bytes begin
};

// Where an incremental parse starts; (0, 0, -1) for a session not stored.
struct IncrementalStart {
  std::int64_t file_size = 0;
  std::int64_t message_count = 0;
  std::int64_t max_sequence = -1;

  friend bool operator==(const IncrementalStart&, const IncrementalStart&) = default;
};

// Finds the project, upserts the sessions row and replaces all of the
// session's messages.
StoreSessionResult store_parsed_session(SQLite::Database& connection,
                                        const StoreSessionRequest& request);

// Updates the session's counters (flags can only be raised), raises its
// duration by the active time the new messages' timestamps add after the
// latest stored one (never lowers it), and adds the new messages, skipping
// (session_id, sequence_num) pairs already stored.
// Returns the error text, or nothing on success.
std::optional<std::string> store_incremental_messages(SQLite::Database& connection,
                                                      const IncrementalStoreRequest& request);

// Never fails: failed queries read as a session not stored.
IncrementalStart read_incremental_start(SQLite::Database& connection,
                                        const std::string& session_id) noexcept;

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
