// The two marker prompts and the requests built from them.
//
// First pass: the prompt with its target count, "\n\nMessages:\n" and one
// compact JSON array of message entries {"content","idx","role","time"},
// each body elided to a bounded size. Second pass: the fixed prompt,
// "\n\nMessages to label:\n" and an array of candidate entries
// {"content","idx","role","type"}, each body cut to 500 characters. Building
// a request reads message bodies from the transcript file (blocking).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/cli/outcome.hpp"
#include "ai/markers/types.hpp"

namespace ormelk::ai {

// The first-pass prompt before its target is filled in (one "{}").
extern const std::string_view kPhase1Prompt;
// The second-pass prompt; nothing in it is replaced.
extern const std::string_view kPhase2Prompt;

// How much of one message body the first pass sends.
struct ElisionLimit {
  std::size_t limit;  // bytes sent whole
  std::size_t half;   // characters kept at each end of a longer body
};

// 800/400 for a message with an error, 300/150 for role "user", else 400/200.
ElisionLimit elision_limit(const MarkerMessage& message);

// `body` (well-formed UTF-8) unchanged when it has at most `limit` bytes or
// at most 2 x half characters; otherwise its first and last `half`
// characters around "...[N chars omitted]...".
std::string elide_message_body(std::string_view body, ElisionLimit limit);

// The first-pass entry of one message, its body read from the transcript.
// Fails with the read's text.
Outcome<nlohmann::json> marker_message_json(const MarkerMessage& message,
                                            const std::string& transcript_path);

// The first-pass prompt with `target` filled in.
std::string phase1_prompt(std::uint64_t target);

// The whole first-pass request for one chunk. Fails with the first body
// that cannot be read, or "Failed to serialize JSON: {}".
Outcome<std::string> build_phase1_request(const std::vector<MarkerMessage>& messages,
                                          const std::string& transcript_path, std::uint64_t target);

// The whole second-pass request. Candidates whose idx names no message are
// left out; a body that cannot be read is replaced by the message's preview
// (or nothing). Fails only with "Failed to serialize: {}".
Outcome<std::string> build_phase2_request(const std::vector<MarkerMessage>& messages,
                                          const std::vector<MarkerCandidate>& candidates,
                                          const std::string& transcript_path);

}  // namespace ormelk::ai
