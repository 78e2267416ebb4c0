// Reading the AI tool's replies to the two marker passes.
//
// A reply is first read whole. When that fails, the JSON is taken from the
// first fenced block ("```json" or "```" up to the next "```" line) when the
// reply has a fence, else from the whole reply, and read again; a failure
// then is "Failed to parse JSON: {}".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ai/cli/outcome.hpp"
#include "ai/markers/types.hpp"

namespace ormelk::ai {

// {"markers": {"breakthrough": [i32...], ...}}: "markers" required, each
// list optional (empty when absent) but never null, repeated members and
// non-i32 elements refused, other members skipped. Fails with the reader's
// message.
Outcome<MarkerIndicesByType> read_phase1_result(std::string_view text);

// {"labels": [{"idx": i32, "label": text, "description": text|null}...]}.
Outcome<std::vector<Phase2Label>> read_phase2_result(std::string_view text);

// The JSON text of a reply that did not read whole: the lines of its first
// fenced block joined with line feeds, or the whole reply without a fence.
std::string fenced_json_text(std::string_view reply);

// The full decoding of one reply of each pass.
Outcome<MarkerIndicesByType> decode_phase1_reply(std::string_view reply);
Outcome<std::vector<Phase2Label>> decode_phase2_reply(std::string_view reply);

}  // namespace ormelk::ai
