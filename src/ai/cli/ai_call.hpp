// AiCall: the one seam between the marker and export jobs and the AI tool.
//
// A job hands over a prompt, the reply mode and a time limit and gets back
// the reply text or the runner's failure text. Production binds it to the
// CLI runner with the located tool; tests bind it to a script. The jobs never
// see a process, a path or an argument list.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "ai/cli/outcome.hpp"

namespace ormelk::ai {

enum class AiReplyMode {
  Text,  // the tool's output, trimmed at both ends
  Json,  // the "result" text of the tool's JSON envelope (else its trimmed output)
};

struct AiRequest {
  std::string prompt;  // sent on the tool's standard input
  AiReplyMode mode = AiReplyMode::Text;
  std::uint32_t timeout_secs = 0;
};

// Runs one request. Must not throw for an ordinary failure of the tool: that
// is a failed Outcome holding the runner's text ("CLI failed: ...", "CLI timed
// out after N seconds", ...).
using AiCall = std::function<boost::asio::awaitable<Outcome<std::string>>(AiRequest)>;

}  // namespace ormelk::ai
