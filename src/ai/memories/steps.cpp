/*
 * Reads and writes what a memory extraction needs from the database, on a connection the caller
 * supplies. load_memory_transcript gathers the input, find_existing_memories tests a candidate,
 * and insert_memory stores one without testing for duplicates itself, so the test has to come
 * first. A base::ServiceError from the queries ends here as a text, or as false in the status
 * check; other exceptions pass through to the caller.
 */
#include "ai/memories/steps.hpp"

#include <fmt/format.h>

#include "ai/job_events.hpp"
#include "ai/memories/prompt.hpp"
#include "ai/similarity/word_sets.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace ormelk::ai {
namespace {

constexpr std::string_view kTarget = "ormelk::ai::memory";
constexpr double kDuplicateSimilarity = 0.65;
constexpr std::size_t kLoggedTitleBytes = 50;

}  // namespace

bool read_memory_extraction_status(SQLite::Database& connection, const std::string& session_id) {
  try {
    const auto stamp = db::load_memory_extraction_stamp(connection, session_id);
    // A session stamped at 40 messages still counts as done at 64 (24 new) and is due again at 65.
    return stamp && stamp->extracted_at &&
           stamp->message_count - stamp->extracted_count < kNewMessagesForExtraction;
  } catch (const base::ServiceError&) {
    return false;
  }
}

std::variant<LoadedTranscript, std::string> load_memory_transcript(SQLite::Database& connection,
                                                                   const std::string& session_id) {
  JobProject project = load_job_project(connection, session_id);
  // A project error ends the step before any message is read.
  if (project.error) return std::move(*project.error);
  std::string project_id = std::move(project.project_id);
  MemoryTranscript transcript;
  try {
    db::for_each_transcript_message(connection, session_id, [&](const db::TranscriptMessage& m) {
      transcript.add(m.sequence_num, m.role, m.content_preview, m.tool_name);
    });
  } catch (const base::ServiceError& error) {
    return error.detail();
  }
  // The minimum applies to the entries the transcript counts, and is checked before finish()
  // consumes the transcript.
  if (transcript.entries() < kMinTranscriptMessages) {
    return fmt::format("Not enough messages for extraction ({} < {})", transcript.entries(),
                       kMinTranscriptMessages);
  }
  return LoadedTranscript{std::move(transcript).finish(), std::move(project_id)};
}

std::variant<bool, std::string> find_existing_memories(SQLite::Database& connection,
                                                       const std::string& project_id,
                                                       const std::string& title,
                                                       const std::string& content) {
  std::vector<db::MemoryText> recent;
  try {
    // The title test runs first because a hit settles the answer without loading or comparing any
    // texts.
    if (db::count_memories_with_title(connection, project_id, title) > 0) return true;
    recent = db::load_recent_memory_texts(connection, project_id);
  } catch (const base::ServiceError& error) {
    return error.detail();
  }
  for (const auto& memory : recent) {
    // The bound itself counts as a duplicate, and the first match ends the search, so at most one
    // similar memory is logged per candidate.
    if (memory_similarity(title, content, memory.title, memory.content) >= kDuplicateSimilarity) {
      base::log_debug(kTarget, "Similar memory found: \"{}\" \xE2\x89\x88 \"{}\"",
                      base::cut_bytes(title, kLoggedTitleBytes),
                      base::cut_bytes(memory.title, kLoggedTitleBytes));
      return true;
    }
  }
  return false;
}

std::variant<std::int64_t, std::string> insert_memory(SQLite::Database& connection,
                                                      const db::NewMemory& memory) {
  try {
    return db::insert_memory_row(connection, memory);
  } catch (const base::ServiceError& error) {
    return "Failed to insert memory: " + error.detail();
  }
}

}  // namespace ormelk::ai
