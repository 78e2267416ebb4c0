// The two AI passes of marker detection over the AiCall seam: the candidate
// search of one chunk and the labelling of all candidates. Message bodies
// are read on the blocking pool before the AI is asked.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "ai/cli/ai_call.hpp"
#include "ai/cli/outcome.hpp"
#include "ai/markers/types.hpp"

namespace ormelk::ai {

inline constexpr std::uint32_t kPhase1TimeoutSecs = 90;
inline constexpr std::uint32_t kPhase2TimeoutSecs = 60;

// The idx values of notable messages of one chunk, by kind: only those of
// messages of the chunk, whatever else the reply names. Fails with a
// message read's text (no AI call is made then), the AI's failure text, or
// "Failed to parse JSON: {}".
boost::asio::awaitable<Outcome<MarkerIndicesByType>> find_marker_candidates(
    AiCall ai, std::vector<MarkerMessage> messages, std::string transcript_path,
    std::uint64_t target);

// Labels for the candidates, in reply order. No candidates: an empty list
// without an AI call. Fails with the AI's failure text or
// "Failed to parse JSON: {}".
boost::asio::awaitable<Outcome<std::vector<Phase2Label>>> label_marker_candidates(
    AiCall ai, std::vector<MarkerMessage> messages, std::vector<MarkerCandidate> candidates,
    std::string transcript_path);

}  // namespace ormelk::ai
