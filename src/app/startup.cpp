/*
 * Takes the service from its command line to the end of its run. Arguments are parsed before
 * logging starts; then the process either writes a default configuration file or loads one,
 * applies overrides, builds the context and awaits one running mode. A ServiceError from any of
 * these later steps is stored in the outcome instead of leaving the coroutine.
 */
#include "app/startup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>

#include "app/cli.hpp"
#include "app/context.hpp"
#include "app/modes.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "config/default_file.hpp"
#include "config/env.hpp"
#include "config/file.hpp"
#include "config/paths.hpp"

namespace ormelk::app {
namespace {

constexpr const char* kTarget = "ormelk";

// Loads the file when something exists at `path`; the built-in defaults when
// nothing does. Metadata that cannot be read for another reason is an error:
// silently running on defaults would hide a broken configuration.
config::Config load_or_default(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return config::load_config(path);
  // errno is saved before another call can change it. ENOTDIR means that a parent in the path is
  // not a folder, so nothing can exist there either.
  int err = errno;
  if (err != ENOENT && err != ENOTDIR) {
    throw base::ServiceError::io_errno(err);
  }
  base::log_warn(kTarget, "Config file not found at {}, using defaults", path);
  return config::Config{};
}

void apply_overrides(config::Config& cfg, const Args& args) {
  auto env = config::apply_env_overrides(cfg);
  for (const auto& name : env.applied) {
    base::log_info(kTarget, "Environment override applied: {}", name);
  }
  for (const auto& name : env.ignored) {
    base::log_warn(kTarget, "Environment override ignored (not a valid value): {}", name);
  }
  // Command-line values come after the environment and so win over both it and the file. The
  // placeholder check runs last to see the final server settings.
  if (args.port) cfg.server.port = *args.port;
  if (args.host) cfg.server.host = *args.host;
  if (config::is_placeholder_api_key(cfg.server)) {
    base::log_warn(kTarget,
                   "server.api_key is still the placeholder of the default file; set a real key");
  }
}

}  // namespace

boost::asio::awaitable<RunOutcome> run_async_main(std::vector<std::string> argv) {
  auto parsed = parse_args(argv, std::cout, std::cerr);
  std::cout.flush();
  // Help, version and usage errors end here, before logging is set up.
  if (!parsed.args) co_return RunOutcome{parsed.exit_status, std::nullopt};
  const Args args = *parsed.args;

  base::LogGuard log_guard = base::init_logging(args.verbose);
  RunOutcome outcome;
  try {
    // init takes precedence: with it set, no configuration is loaded and the mcp flag is not
    // looked at.
    if (args.init) {
      config::write_default_config(args.config);
    } else {
      auto config_path = config::expand_user_path(args.config);
      auto cfg = load_or_default(config_path);
      apply_overrides(cfg, args);
      auto ctx = new_app_context(std::move(cfg), config_path);
      if (args.mcp) {
        base::log_info(kTarget, "Starting MCP server mode");
        auto mode = run_mcp_mode(std::move(ctx));
        co_await std::move(mode);
      } else {
        base::log_info(kTarget, "Starting HTTP server mode");
        // This mode only borrows the context, so ctx must stay alive in this frame until the await
        // completes; the MCP mode takes ownership instead.
        auto mode = run_http_mode(ctx.get());
        co_await std::move(mode);
      }
    }
  } catch (const base::ServiceError& e) {
    // Other exception types are not caught here and pass to whoever awaits this coroutine.
    outcome.error = e;
  }
  // The context is already destroyed at this point, so anything logged during its teardown comes
  // before the release.
  log_guard.release();
  co_return outcome;
}

}  // namespace ormelk::app
