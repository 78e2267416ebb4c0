// The AiCall seam bound to the AI command-line tool: text requests go to
// run_ai_cli, JSON requests to run_ai_cli_json, both with the request's time
// limit and the tool the status names, registered in `children`.
#pragma once

#include "ai/cli/ai_call.hpp"
#include "ai/cli/status.hpp"
#include "platform/child_groups.hpp"

namespace ormelk::ai {

// The runner's failure texts become failed Outcomes unchanged; a runner
// that throws becomes "Failed to execute CLI: {}" with the exception's text.
AiCall cli_ai_call(std::shared_ptr<platform::ChildGroups> children, AiCliStatus status);

}  // namespace ormelk::ai
