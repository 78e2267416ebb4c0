/*
 * Takes a session from its stored messages to stored memories, in a chain where a failed stage
 * ends the run with an error text. Status check, tool lookup, transcript, AI reply and parsing
 * come first; then the candidates go through store_candidate one after another, and the session is
 * stamped last. Database work and parsing run as blocking jobs that own copies of their inputs.
 * Embeddings are spawned detached, so the returned counts do not depend on them.
 * memory_extraction_task wraps the chain as a reporting job.
 */
#include "ai/memories/extraction.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "ai/cli/run.hpp"
#include "ai/memories/prompt.hpp"
#include "ai/memories/reply.hpp"
#include "ai/memories/steps.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "db/blocking.hpp"
#include "runtime/blocking.hpp"

namespace ormelk::ai {
namespace {

constexpr std::string_view kTarget = "ormelk::ai::memory";

// The result of a run that ended early: the error is set and both counts stay 0.
MemoryExtractionResult ended(std::string session_id, std::string error) {
  return MemoryExtractionResult{std::move(session_id), 0, 0, std::move(error)};
}

db::NewMemory new_memory(const RawMemory& candidate, const std::string& project_id,
                         const std::string& session_id) {
  return db::NewMemory{project_id,
                       session_id,
                       candidate.memory_type,
                       candidate.title,
                       candidate.content,
                       candidate.context,
                       tags_to_json(candidate.tags),
                       candidate.confidence,
                       base::now_rfc3339(),
                       candidate.file_reference};
}

// The duplicate test, the insert and the start of the embedding of one
// candidate that passed the confidence floor. True when it was stored.
boost::asio::awaitable<bool> store_candidate(std::shared_ptr<db::Database> db, RawMemory candidate,
                                             std::string project_id, std::string session_id,
                                             MemoryEmbedder embed) {
  // The closures copy the title and content because the candidate is still needed for the insert
  // and the embedding text.
  auto check = [project_id, title = candidate.title,
                content = candidate.content](SQLite::Database& connection) {
    return find_existing_memories(connection, project_id, title, content);
  };
  auto duplicate = co_await db::run_db_blocking(*db, std::move(check));
  if (auto* error = std::get_if<std::string>(&duplicate)) {
    // A failed duplicate check does not drop the candidate: it is logged and the insert goes
    // ahead. Only a definite true ends here.
    base::log_warn(kTarget, "Duplicate check failed: {}", *error);
  } else if (std::get<bool>(duplicate)) {
    co_return false;
  }
  auto insert = [memory = new_memory(candidate, project_id, session_id)](
                    SQLite::Database& connection) { return insert_memory(connection, memory); };
  auto inserted = co_await db::run_db_blocking(*db, std::move(insert));
  if (auto* error = std::get_if<std::string>(&inserted)) {
    base::log_warn(kTarget, "Failed to store memory: {}", *error);
    co_return false;
  }
  // The title can be moved out now because new_memory has already copied it into the row. Title
  // "A" and content "B" are embedded as "A", a line feed and "B".
  std::string text = std::move(candidate.title) + "\n" + candidate.content;
  auto executor = co_await boost::asio::this_coro::executor;
  // Spawned on this coroutine's executor and not awaited, so the next candidate need not wait for
  // the vector. The task owns its text and its share of the database, and so can outlive the
  // extraction.
  boost::asio::co_spawn(executor,
                        embed_memories_task(std::move(db), std::get<std::int64_t>(inserted),
                                            std::move(text), std::move(embed)),
                        boost::asio::detached);
  co_return true;
}

}  // namespace

// The closures share ownership of children, so it lives as long as any copy of these tools.
MemoryTools default_memory_tools(std::shared_ptr<platform::ChildGroups> children) {
  return MemoryTools{
      [children] { return check_ai_cli(children); },
      [children](AiCliStatus status, std::string prompt, std::chrono::milliseconds timeout) {
        return run_ai_cli(children, std::move(status), std::move(prompt), timeout);
      },
      &embed_memory_text};
}

boost::asio::awaitable<MemoryExtractionResult> extract_memories(
    std::shared_ptr<db::Database> db, std::string session_id, std::optional<AiCliStatus> cli_status,
    bool force, MemoryTools tools) {
  if (!force) {
    auto status = [session_id](SQLite::Database& connection) {
      return read_memory_extraction_status(connection, session_id);
    };
    // True means the session needs no run. The result then has no error, which sets a skipped
    // session apart from a failed one.
    if (co_await db::run_db_blocking(*db, std::move(status))) {
      base::log_debug(kTarget,
                      "Session {} already extracted with no significant new content, skipping",
                      session_id);
      co_return MemoryExtractionResult{session_id, 0, 0, std::nullopt};
    }
  }
  AiCliStatus cli;
  if (cli_status) {
    cli = std::move(*cli_status);
  } else {
    cli = co_await tools.check_cli();
  }
  if (!cli.installed) co_return ended(session_id, "Claude Code CLI not installed");

  auto load = [session_id](SQLite::Database& connection) {
    return load_memory_transcript(connection, session_id);
  };
  auto loaded = co_await db::run_db_blocking(*db, std::move(load));
  if (auto* error = std::get_if<std::string>(&loaded)) co_return ended(session_id, *error);
  // These names refer into loaded, which must stay alive and unchanged: project_id is still read
  // for each candidate in the loop below.
  auto& [transcript, project_id] = std::get<LoadedTranscript>(loaded);

  std::string prompt = build_memory_prompt(transcript);
  // Converts the 120 seconds to the 120000 milliseconds that run_cli's signature takes.
  const std::chrono::milliseconds limit = kMemoryCliTimeout;
  auto run = tools.run_cli(std::move(cli), std::move(prompt), limit);
  AiText answer = co_await std::move(run);
  if (answer.error) co_return ended(session_id, *answer.error);

  // A reply may be megabytes of JSON: read on the blocking pool.
  auto parse = [text = std::move(answer.text)] { return parse_memories_json(text); };
  auto parsed = co_await runtime::run_blocking(std::move(parse));
  if (auto* error = std::get_if<std::string>(&parsed)) {
    co_return ended(session_id, "Failed to parse memories: " + *error);
  }
  auto& candidates = std::get<std::vector<RawMemory>>(parsed);
  if (candidates.size() > kMaxMemoriesPerReply) {
    base::log_warn(kTarget, "Reply for {} held {} memories: took the first {}, dropped {}",
                   short_session_id(session_id), candidates.size(), kMaxMemoriesPerReply,
                   candidates.size() - kMaxMemoriesPerReply);
    // The cut keeps reply order. Dropped entries appear in the warning but not in
    // memories_skipped, so the two counts add up to the candidates kept.
    candidates.resize(kMaxMemoriesPerReply);
  }
  MemoryExtractionResult result{session_id, 0, 0, std::nullopt};
  for (auto& candidate : candidates) {
    bool stored = false;
    // Written as a negated comparison: 0.69 is skipped, 0.7 passes, and so does a NaN, since
    // comparing with it gives false.
    if (!(kMemoryConfidenceFloor > candidate.confidence)) {
      // Awaited one at a time, so a candidate's duplicate check runs after the inserts of those
      // before it in the same reply.
      auto step = store_candidate(db, std::move(candidate), project_id, session_id, tools.embed);
      stored = co_await std::move(step);
    }
    // The conditional yields a reference to one of the two counters. Low confidence, a duplicate
    // and a failed insert all count as skipped.
    ++(stored ? result.memories_extracted : result.memories_skipped);
  }

  // The stamp comes only after the loop, so a run that ended early with an error leaves the
  // session unstamped. A reply with no candidates, or with none stored, is still stamped.
  auto mark = [session_id](SQLite::Database& connection) {
    try {
      db::mark_memories_extracted(connection, session_id);
    } catch (const std::exception&) {
      // The stamps stay as they were; the next trigger tries again.
    }
  };
  co_await db::run_db_blocking(*db, std::move(mark));
  co_return result;
}

// The permit is not read in the body; as a parameter it lives in the coroutine frame, which is
// what holds it while run_counting_job is awaited. Removing it would end that hold.
boost::asio::awaitable<void> memory_extraction_task(std::shared_ptr<db::Database> db,
                                                    AiEventSink events, std::string session_id,
                                                    bool force, AiTaskPermit permit,
                                                    MemoryTools tools, JobStarter starter) {
  // session_id is copied into the closure because the call at the end moves the original. The
  // nullopt makes the run look up the tool itself.
  auto run = [db = std::move(db), session_id, force, tools = std::move(tools)] {
    return extract_memories(db, session_id, std::nullopt, force, tools);
  };
  auto failed = [](std::string id, std::string error) {
    return MemoryExtractionResult{std::move(id), 0, 0, std::move(error)};
  };
  // Only stored memories are counted for the report; skipped ones are left out.
  auto count = [](const MemoryExtractionResult& result) { return result.memories_extracted; };
  CountingJob<MemoryExtractionResult> job{AiJob::Memory,  "memory", "memories",
                                          std::move(run), failed,   count};
  co_await run_counting_job(std::move(events), std::move(session_id), std::move(job), starter);
}

}  // namespace ormelk::ai
