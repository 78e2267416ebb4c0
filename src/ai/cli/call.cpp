/*
 * Binds the two runner functions to the single AiCall shape, choosing by reply mode and turning
 * both error texts and exceptions into failed Outcomes.
 */
#include "ai/cli/call.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "ai/cli/run.hpp"

namespace ormelk::ai {
namespace {

boost::asio::awaitable<Outcome<std::string>> call_cli(
    std::shared_ptr<platform::ChildGroups> children, AiCliStatus status, AiRequest request) {
  AiText reply;
  std::string fault;
  try {
    if (request.mode == AiReplyMode::Json) {
      reply = co_await run_ai_cli_json(std::move(children), std::move(status),
                                       std::move(request.prompt), request.timeout_secs);
    } else {
      // Even the largest 32-bit number of seconds, about 4.3 billion, still fits once the runner's
      // parameter turns it into 64-bit milliseconds.
      const std::chrono::seconds limit(request.timeout_secs);
      reply = co_await run_ai_cli(std::move(children), std::move(status), std::move(request.prompt),
                                  limit);
    }
  } catch (const std::exception& e) {
    fault = e.what();
  }
  if (!fault.empty()) co_return Outcome<std::string>::fail("Failed to execute CLI: " + fault);
  if (!reply.ok()) co_return Outcome<std::string>::fail(std::move(*reply.error));
  co_return std::move(reply.text);
}

}  // namespace

AiCall cli_ai_call(std::shared_ptr<platform::ChildGroups> children, AiCliStatus status) {
  // The captures are copied into each call's coroutine, so one AiCall can serve many requests and
  // a running one does not depend on the closure.
  return [children = std::move(children), status = std::move(status)](AiRequest request) {
    return call_cli(children, status, std::move(request));
  };
}

}  // namespace ormelk::ai
