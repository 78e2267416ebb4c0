// Running the AI command-line tool for one prompt.
//
// The tool is started from the path of an AiCliStatus (never searched for
// here) with a fixed argument list; the prompt goes whole to its standard
// input, never into its arguments or the log. The call ends when the tool has
// ended, its time limit has passed, or it could not be started. A tool past
// its limit is stopped with everything it started (SIGTERM, SIGKILL after a
// short grace) and the call returns only once all of it has been reaped, so
// the AI task permit its caller holds is never given back while the tool or
// anything of its run still runs. Each run has a reaper of its own in the
// ChildGroups given (the AiTaskQueue's), so that a time-out stops whatever
// the tool started, whatever that did to leave, and a shutdown stops what any
// run left behind.
// No permit is taken here; callers hold an AI task permit for the whole job.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ai/cli/ai_text.hpp"
#include "ai/cli/status.hpp"
#include "platform/child_groups.hpp"

namespace ormelk::ai {

// Text mode: "-p", "--output-format", "text", "--model", "sonnet",
// "--strict-mcp-config", "--disable-slash-commands", "--print".
std::vector<std::string> build_cli_args();

// JSON mode: as text mode with "json" for "text" and "--mcp-config",
// "{"mcpServers":{}}" before "--disable-slash-commands".
std::vector<std::string> build_cli_json_args();

// Text mode. The answer is the tool's standard output, decoded as UTF-8 with
// replacement and trimmed (it may be empty). Errors: "CLI path not
// available", "Failed to execute CLI: {}" (the system's text), "CLI timed out
// after {} seconds" (whole seconds of `timeout`), "CLI failed: {}" (the
// trimmed standard error) for an exit status other than 0 ("exit status N"
// in its place when the tool wrote none; "killed by signal 9 (SIGKILL)" in
// front of it, or alone, when a signal ended the tool), "CLI failed:
// output larger than {} bytes" when either stream goes past the child
// output limit (the tool is then stopped like one past its time limit).
boost::asio::awaitable<AiText> run_ai_cli(std::shared_ptr<platform::ChildGroups> children,
                                          AiCliStatus status, std::string prompt,
                                          std::chrono::milliseconds timeout);

// JSON mode, with the limit in whole seconds. The answer is the "result"
// string of a {"type": "result", "result": "..."} object on standard output,
// else the trimmed output itself. Errors as in text mode, except that "CLI
// failed: {}" holds the trimmed standard output, and an empty output with
// status 0 is "CLI returned empty response".
boost::asio::awaitable<AiText> run_ai_cli_json(std::shared_ptr<platform::ChildGroups> children,
                                               AiCliStatus status, std::string prompt,
                                               std::uint64_t timeout_seconds);

}  // namespace ormelk::ai
