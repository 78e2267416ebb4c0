/*
 * Runs the AI command-line tool once per prompt and reduces whatever happens to an answer or an
 * error text. run_ai_cli and run_ai_cli_json choose the arguments and hand them to run_tool, which
 * returns either the child's exit or a finished error text. They then judge the exit themselves,
 * because text mode explains a failure from standard error and JSON mode from standard output.
 * Exceptions that run_tool does not translate pass through to the caller.
 */
#include "ai/cli/run.hpp"

#include <nlohmann/json.hpp>

#include <string.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "ai/cli/child.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "parser/text.hpp"
#include "platform/child_process.hpp"

namespace ormelk::ai {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "ormelk::ai::cli";

std::vector<std::string> args_for(const char* format, bool empty_mcp_config) {
  std::vector<std::string> args = {"-p",      "--output-format", format,
                                   "--model", "sonnet",          "--strict-mcp-config"};
  if (empty_mcp_config) {
    args.emplace_back("--mcp-config");
    args.emplace_back(R"({"mcpServers":{}})");
  }
  args.emplace_back("--disable-slash-commands");
  args.emplace_back("--print");
  return args;
}

// ["-p", "--output-format", ...]: each argument quoted, with quotes,
// backslashes and control characters escaped.
std::string quoted_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : args[i]) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
      } else {
        out += c;
      }
    }
    out += '"';
  }
  return out + "]";
}

// Decoding comes before trimming, so the trimmer works on valid UTF-8 even when the tool wrote
// broken bytes.
std::string trimmed_text(const std::string& bytes) {
  std::string text = base::to_utf8_lossy(bytes);
  return std::string(parser::trim_white_space(text));
}

// What follows "CLI failed: ": the tool's own text, with how it ended in
// front when a signal ended it, or alone when the tool said nothing.
std::string failure_detail(const platform::ChildExit& exit, std::string text) {
  // Signal 9 with the text "stopped" gives "killed by signal 9 (SIGKILL): stopped"; status 2 with
  // no text gives "exit status 2"; status 2 with "bad flag" gives just "bad flag".
  std::string how;
  if (exit.term_signal != 0) {
    const char* abbrev = ::sigabbrev_np(exit.term_signal);
    how = fmt::format("killed by signal {}", exit.term_signal);
    // The lookup returns null for a number without a known name, and then the number stands alone.
    if (abbrev != nullptr) how += fmt::format(" (SIG{})", abbrev);
  } else if (text.empty()) {
    how = fmt::format("exit status {}", exit.exit_code);
  }
  // The text cannot be empty here, since an empty one without a signal has already set the exit
  // status, so the detail always says something.
  if (how.empty()) return text;
  if (text.empty()) return how;
  return how + ": " + text;
}

// The child's end, or the error text that replaces it.
using CliRun = std::variant<platform::ChildExit, std::string>;

asio::awaitable<CliRun> run_tool(std::shared_ptr<platform::ChildGroups> children,
                                 std::filesystem::path program, std::vector<std::string> args,
                                 std::string prompt, std::chrono::milliseconds timeout) {
  // The clock starts before the spec is built, so preparing the folder and starting the tool count
  // against the limit.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<platform::ChildExit> exit;
  std::string failure;
  try {
    auto spec =
        cli_child_spec(std::move(children), std::move(program), std::move(args), std::move(prompt));
    auto run = platform::run_child(std::move(spec), deadline);
    exit = co_await std::move(run);
  } catch (const std::system_error& e) {
    // Also covers a private working folder that could not be made, as the spec is built inside the
    // same try block.
    failure = "Failed to execute CLI: " + e.code().message();
  } catch (const platform::ChildOutputTooLarge& e) {
    failure = std::string("CLI failed: ") + e.what();
  }
  // Must come before the test of exit: a caught exception leaves exit empty as well and would
  // otherwise be reported as a time-out.
  if (!failure.empty()) co_return CliRun(std::move(failure));
  if (!exit) {
    // Part seconds are dropped, so a limit of 1500 ms is reported as 1 second.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    co_return CliRun("CLI timed out after " + std::to_string(seconds) + " seconds");
  }
  co_return CliRun(std::move(*exit));
}

// The "result" string of a result object, or nothing.
std::optional<std::string> result_string(const std::string& out) {
  // With exceptions switched off, malformed JSON yields a discarded value instead of a throw, and
  // the caller falls back to the plain output.
  nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto type = doc.find("type");
  auto result = doc.find("result");
  if (type == doc.end() || !type->is_string() || *type != "result") return std::nullopt;
  if (result == doc.end() || !result->is_string()) return std::nullopt;
  return result->get<std::string>();
}

}  // namespace

std::vector<std::string> build_cli_args() { return args_for("text", false); }

std::vector<std::string> build_cli_json_args() { return args_for("json", true); }

asio::awaitable<AiText> run_ai_cli(std::shared_ptr<platform::ChildGroups> children,
                                   AiCliStatus status, std::string prompt,
                                   std::chrono::milliseconds timeout) {
  if (!status.path) co_return AiText::failure("CLI path not available");
  std::vector<std::string> args = build_cli_args();
  // Only the size of the prompt is logged. The arguments are formatted here because they are moved
  // into the run just below.
  base::log_debug(kTarget, "Running {} CLI: {} {}", "Claude Code", *status.path,
                  quoted_list(args) + " with a prompt of " + std::to_string(prompt.size()) +
                      " bytes on standard input");
  auto task =
      run_tool(std::move(children), *status.path, std::move(args), std::move(prompt), timeout);
  CliRun run = co_await std::move(task);
  if (auto* error = std::get_if<std::string>(&run)) co_return AiText::failure(std::move(*error));
  auto& exit = std::get<platform::ChildExit>(run);
  if (!exit.success()) {
    co_return AiText::failure("CLI failed: " + failure_detail(exit, trimmed_text(exit.err)));
  }
  co_return AiText::answer(trimmed_text(exit.out));
}

asio::awaitable<AiText> run_ai_cli_json(std::shared_ptr<platform::ChildGroups> children,
                                        AiCliStatus status, std::string prompt,
                                        std::uint64_t timeout_seconds) {
  if (!status.path) co_return AiText::failure("CLI path not available");
  // Far beyond any real limit, and still a representable deadline.
  constexpr std::uint64_t kLongest = 1'000'000'000;
  // Capped while still unsigned: 2^64 - 1 cast directly would become -1 seconds, a deadline
  // already past. The cap of 10^9 seconds is 10^18 nanoseconds, below the 64-bit signed maximum of
  // about 9.2 * 10^18.
  auto timeout =
      std::chrono::seconds(static_cast<std::int64_t>(std::min(timeout_seconds, kLongest)));
  auto task = run_tool(std::move(children), *status.path, build_cli_json_args(), std::move(prompt),
                       timeout);
  CliRun run = co_await std::move(task);
  if (auto* error = std::get_if<std::string>(&run)) co_return AiText::failure(std::move(*error));
  auto& exit = std::get<platform::ChildExit>(run);
  std::string out = trimmed_text(exit.out);
  if (!exit.success()) co_return AiText::failure("CLI failed: " + failure_detail(exit, out));
  // Tested after the exit status, so a tool that fails silently is reported with its status and
  // not as an empty response.
  if (out.empty()) co_return AiText::failure("CLI returned empty response");
  // An empty "result" string still counts as an answer; only output without a usable result object
  // is returned whole.
  if (auto result = result_string(out)) co_return AiText::answer(std::move(*result));
  co_return AiText::answer(std::move(out));
}

}  // namespace ormelk::ai
