/*
 * Detects the markers of one session: load it, select the conversation, cut it into chunks, search
 * those for candidates, label the candidates and store the result. detect_markers drives these
 * steps and ends the run at the first one that fails. A conversation of one chunk goes through
 * detect_in_one_chunk, where a failed search or labelling is final. A longer one goes through
 * detect_in_chunks, which searches in parallel and carries on as long as one search replied. The
 * labelling call moves the messages out of the shared session, so nothing may read them after it.
 */
#include "ai/markers/detection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "ai/markers/chunks.hpp"
#include "ai/markers/message_bytes.hpp"
#include "ai/markers/search.hpp"
#include "base/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/semaphore.hpp"

namespace ormelk::ai {
namespace {

namespace asio = boost::asio;

// Limits the searches of one run; search_chunks makes a new pool each time, so separate runs do
// not count against each other.
constexpr std::size_t kChunkSearchPermits = 3;

using Markers = Outcome<std::vector<DetectedMarker>>;

// The messages the first pass sees, in load order. An assistant message is
// read back from the transcript to leave out thinking entries; a message
// that cannot be read stays. Blocking.
std::vector<MarkerMessage> select_conversation(const LoadedMarkerSession& session) {
  std::vector<MarkerMessage> out;
  for (const auto& m : session.messages) {
    if (!is_conversation_role(m)) continue;
    // Only assistant messages cost a transcript read; user messages are kept on their role and
    // tool type alone.
    if (m.role == "assistant") {
      auto line = read_message_bytes(session.transcript_path, m.byte_offset, m.byte_length);
      if (line.ok() && is_thinking_entry(line.value())) continue;
    }
    out.push_back(m);
  }
  return out;
}

// One chunk's search: its reply, or the failure's text.
struct ChunkSearch {
  // Empty when the search failed, and only then does `error` count. A reply that is present but
  // holds no candidates is a success.
  std::optional<MarkerIndicesByType> reply;
  std::string error;
};

// Holds a permit of the run's pool around the search.
asio::awaitable<ChunkSearch> run_phase1_chunk(AiCall ai, std::vector<MarkerMessage> messages,
                                              std::string transcript_path,
                                              runtime::AsyncSemaphore pool, std::uint64_t target) {
  // Waiting here, inside the coroutine, lets search_chunks start all searches together while the
  // pool decides how many proceed.
  runtime::AsyncSemaphore::Permit permit = co_await pool.acquire();
  auto found = co_await find_marker_candidates(std::move(ai), std::move(messages),
                                               std::move(transcript_path), target);
  permit.release();
  if (!found.ok()) co_return ChunkSearch{std::nullopt, found.error()};
  co_return ChunkSearch{std::move(found).value(), {}};
}

// `e` must not be null, since rethrowing a null pointer is undefined; search_chunks tests it
// before the call.
std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// All chunk searches at once, at most kChunkSearchPermits under way; the
// results in chunk order. They share one strand, so they ask for permits in
// chunk order.
asio::awaitable<std::vector<ChunkSearch>> search_chunks(
    const AiCall& ai, const std::vector<MarkerMessage>& conversation,
    const std::vector<std::vector<std::size_t>>& chunks, const std::string& transcript_path) {
  runtime::AsyncSemaphore pool(kChunkSearchPermits);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  using Op = decltype(asio::co_spawn(strand, std::declval<asio::awaitable<ChunkSearch>>(),
                                     asio::deferred));
  std::vector<Op> ops;
  for (const auto& chunk : chunks) {
    std::vector<MarkerMessage> part;
    part.reserve(chunk.size());
    for (std::size_t pos : chunk) part.push_back(conversation[pos]);
    // The target follows the size of this chunk and not of the conversation: chunks of 400 and 120
    // messages ask for 10 and 5 markers.
    const std::uint64_t target = marker_target_count(part.size());
    // `deferred` only packages the spawn, so no search runs until the group is awaited below. Each
    // search gets its own copy of its messages.
    ops.push_back(
        asio::co_spawn(strand, run_phase1_chunk(ai, std::move(part), transcript_path, pool, target),
                       asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  // Waiting for all means that a search that throws does not cancel the others.
  const asio::experimental::wait_for_all all;
  // `errors` and `results` are indexed by the position in `ops`, which is the chunk order; `order`
  // tells who finished first and is not used.
  auto [order, errors, results] = co_await group.async_wait(all, asio::use_awaitable);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // A throw becomes an ordinary failed search, so the caller has one kind of failure to handle.
    if (errors[i]) results[i] = ChunkSearch{std::nullopt, exception_text(errors[i])};
  }
  co_return std::move(results);
}

asio::awaitable<Markers> detect_in_one_chunk(AiCall ai,
                                             std::shared_ptr<LoadedMarkerSession> session,
                                             std::vector<MarkerMessage> conversation) {
  // Computed before the call, because the conversation is moved into it.
  const std::uint64_t target = marker_target_count(conversation.size());
  auto found = co_await find_marker_candidates(ai, std::move(conversation),
                                               session->transcript_path, target);
  if (!found.ok()) co_return Markers::fail(found.error());
  // Finding nothing is a success: the labelling call is skipped, but detect_markers still passes
  // the empty list to the store.
  if (found.value().empty()) co_return std::vector<DetectedMarker>{};
  std::vector<MarkerCandidate> candidates = flatten_marker_indices(found.value());
  auto labels = co_await label_marker_candidates(ai, std::move(session->messages),
                                                 std::move(candidates), session->transcript_path);
  if (!labels.ok()) co_return Markers::fail(labels.error());
  co_return attach_marker_labels(found.value(), labels.value());
}

asio::awaitable<Markers> detect_in_chunks(AiCall ai, ConsoleSink console,
                                          std::shared_ptr<LoadedMarkerSession> session,
                                          std::vector<MarkerMessage> conversation,
                                          std::vector<std::vector<std::size_t>> chunks) {
  std::vector<ChunkSearch> searches =
      co_await search_chunks(ai, conversation, chunks, session->transcript_path);
  std::vector<MarkerCandidate> candidates;
  // Points into `searches`, which must not be changed while this is in use.
  const ChunkSearch* first_failure = nullptr;
  bool any_reply = false;
  for (const auto& search : searches) {
    if (!search.reply) {
      if (!first_failure) first_failure = &search;
      continue;
    }
    any_reply = true;
    for (const auto& c : flatten_marker_indices(*search.reply)) candidates.push_back(c);
  }
  // Without a reply each search has failed, and detect_markers comes here only with two or more
  // chunks, so `first_failure` is set.
  if (!any_reply) co_return Markers::fail(first_failure->error);
  if (candidates.empty()) co_return std::vector<DetectedMarker>{};
  // The candidates are passed without a move, unlike in detect_in_one_chunk, because both ways out
  // below still read them.
  auto labels = co_await label_marker_candidates(ai, std::move(session->messages), candidates,
                                                 session->transcript_path);
  if (labels.ok()) co_return attach_marker_labels(group_by_type(candidates), labels.value());
  // The candidates are already paid for at this point, so a labelling failure costs the labels but
  // not the run.
  console(ConsoleStream::Out, "[markers] Phase 2 failed: " + base::escape_control(labels.error()) +
                                  ", using fallback labels");
  co_return fallback_markers(candidates);
}

// Ends a run with a failure line on standard error.
MarkerRunResult failed(const MarkerDetection& job, MarkerRunResult result, std::string text) {
  // Only the console line is escaped; `result.error` keeps the text as it came.
  job.console(ConsoleStream::Err, "[markers] " + base::escape_control(text));
  result.error = std::move(text);
  return result;
}

}  // namespace

asio::awaitable<MarkerRunResult> detect_markers(MarkerDetection job, std::string session_id) {
  MarkerRunResult result{session_id, 0, std::nullopt};
  if (!job.ai) {
    result.error = std::string(kAiToolMissing);
    co_return result;
  }
  auto loaded = co_await job.store.load(session_id);
  if (!loaded.ok()) co_return failed(job, result, "Failed to load session: " + loaded.error());
  // Shared ownership lets the closure on the blocking pool hold the session by its own reference,
  // next to the one kept here for the later steps.
  auto session = std::make_shared<LoadedMarkerSession>(std::move(loaded).value());
  auto select = [session] { return select_conversation(*session); };
  std::vector<MarkerMessage> conversation = co_await runtime::run_blocking(std::move(select));
  const std::size_t n = conversation.size();
  // Counts the selected messages, not the loaded ones: a session of 50 with 25 selected is
  // skipped. The result then has count 0 and no error, and the store is left untouched.
  if (n < kMinConversationMessages) {
    job.console(ConsoleStream::Out,
                "[markers] Session too small (" + std::to_string(n) + " messages), skipping");
    co_return result;
  }
  auto chunks = chunk_conversation(conversation);
  job.console(ConsoleStream::Out, "[markers] Processing " + std::to_string(n) + " messages in " +
                                      std::to_string(chunks.size()) + " chunk(s)");
  // A placeholder that both branches overwrite. At least 30 messages are left here, so there is at
  // least one chunk and the else branch means two or more.
  Markers markers = Markers::fail("");
  if (chunks.size() == 1) {
    markers = co_await detect_in_one_chunk(job.ai, session, std::move(conversation));
  } else {
    markers = co_await detect_in_chunks(job.ai, job.console, session, std::move(conversation),
                                        std::move(chunks));
  }
  if (!markers.ok()) co_return failed(job, result, "Detection failed: " + markers.error());
  auto stored = co_await job.store.replace(session_id, std::move(markers).value());
  if (!stored.ok()) co_return failed(job, result, "Failed to store markers: " + stored.error());
  // The number comes from the store's answer, not from the length of the list handed to it.
  result.count = stored.value();
  job.console(ConsoleStream::Out, "[markers] Detected " + std::to_string(result.count) +
                                      " markers for session " + base::escape_control(session_id));
  co_return result;
}

}  // namespace ormelk::ai
