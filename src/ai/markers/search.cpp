/*
 * Carries out the two AI passes: finding candidates in a chunk of messages and labelling the
 * candidates chosen. Each builds its request through run_blocking, awaits the tool's reply in JSON
 * mode under its own timeout, and decodes it. A failure at one step ends the pass with that step's
 * error, so the tool is not called when the request could not be built.
 */
#include "ai/markers/search.hpp"

#include <algorithm>

#include "ai/markers/prompts.hpp"
#include "ai/markers/replies.hpp"
#include "runtime/blocking.hpp"

namespace ormelk::ai {
namespace {

// The reply's idx values that name one of the messages sent, in reply
// order; the rest (past either end, or between the numbers sent) dropped.
MarkerIndicesByType keep_sent(MarkerIndicesByType found, std::vector<std::int32_t> sent) {
  // Sorting is needed for the binary search and touches only this function's own copy. With 4, 7
  // and 9 sent, a reply list of 9, 5, 7 becomes 9, 7. Repeats in the reply are kept.
  std::sort(sent.begin(), sent.end());
  for (auto& list : found.lists) {
    std::erase_if(
        list, [&](std::int32_t idx) { return !std::binary_search(sent.begin(), sent.end(), idx); });
  }
  return found;
}

}  // namespace

boost::asio::awaitable<Outcome<MarkerIndicesByType>> find_marker_candidates(
    AiCall ai, std::vector<MarkerMessage> messages, std::string transcript_path,
    std::uint64_t target) {
  using R = Outcome<MarkerIndicesByType>;
  // The numbers are collected before `messages` is moved into the builder; afterwards nothing
  // would be left to check the reply against.
  std::vector<std::int32_t> sent;
  sent.reserve(messages.size());
  for (const MarkerMessage& m : messages) sent.push_back(m.sequence_num);
  auto build = [messages = std::move(messages), path = std::move(transcript_path), target] {
    return build_phase1_request(messages, path, target);
  };
  // Building reads every body from the transcript file, so it is handed to run_blocking instead of
  // running in the coroutine. The builder owns its data by move.
  Outcome<std::string> request = co_await runtime::run_blocking(std::move(build));
  if (!request.ok()) co_return R::fail(request.error());
  AiRequest call{std::move(request).value(), AiReplyMode::Json, kPhase1TimeoutSecs};
  // `ai` is a by-value parameter, so it stays alive in the coroutine frame while its call is
  // awaited.
  Outcome<std::string> reply = co_await ai(std::move(call));
  if (!reply.ok()) co_return R::fail(reply.error());
  Outcome<MarkerIndicesByType> found = decode_phase1_reply(reply.value());
  if (!found.ok()) co_return found;
  co_return keep_sent(std::move(found).value(), std::move(sent));
}

boost::asio::awaitable<Outcome<std::vector<Phase2Label>>> label_marker_candidates(
    AiCall ai, std::vector<MarkerMessage> messages, std::vector<MarkerCandidate> candidates,
    std::string transcript_path) {
  using R = Outcome<std::vector<Phase2Label>>;
  // With nothing to label, neither the transcript is read nor the tool run.
  if (candidates.empty()) co_return std::vector<Phase2Label>{};
  auto build = [messages = std::move(messages), candidates = std::move(candidates),
                path = std::move(transcript_path)] {
    return build_phase2_request(messages, candidates, path);
  };
  Outcome<std::string> request = co_await runtime::run_blocking(std::move(build));
  if (!request.ok()) co_return R::fail(request.error());
  AiRequest call{std::move(request).value(), AiReplyMode::Json, kPhase2TimeoutSecs};
  Outcome<std::string> reply = co_await ai(std::move(call));
  if (!reply.ok()) co_return R::fail(reply.error());
  // Unlike the first pass, the idx values are returned unfiltered, so a label may name an idx that
  // was not among the candidates.
  co_return decode_phase2_reply(reply.value());
}

}  // namespace ormelk::ai
