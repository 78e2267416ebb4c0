/*
 * Parses the command line with CLI11 into Args, or into an exit code when there is nothing to run.
 * The options write into local strings first and are copied to Args after a successful parse,
 * while the switches write to Args directly. Help and version go to out with code 0, usage errors
 * to err with code 2.
 */
#include "app/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstring>
#include <ostream>

#include "base/text.hpp"
#include "config/env.hpp"

namespace ormelk::app {
namespace {

constexpr int kUsageError = 2;

// A value option that may be given once and must carry a value.
template <class T>
CLI::Option* single(CLI::App& app, const std::string& names, T& target, const std::string& help) {
  // CLI11 keeps a reference to target, so the variable must live until parse has run.
  auto* opt = app.add_option(names, target, help);
  opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  opt->expected(1);
  return opt;
}

// A switch that takes no value and may be given once.
CLI::Option* switch_flag(CLI::App& app, const std::string& names, bool& target,
                         const std::string& help) {
  auto* opt = app.add_flag(names, target, help);
  opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  opt->disable_flag_override();
  return opt;
}

}  // namespace

ParseOutcome parse_args(const std::vector<std::string>& argv, std::ostream& out,
                        std::ostream& err) {
  CLI::App app{"Ormelk - headless service for AI coding sessions"};
  std::string program = argv.empty() ? "ormelk" : argv.front();
  // Keeps just the last path component, so "/usr/bin/ormelk" shows as "ormelk" in the help.
  if (auto slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
  app.name(program);
  app.set_version_flag("-V,--version", std::string("ormelk ") + kVersion);
  app.allow_extras(false);

  Args args;
  std::string config = kDefaultConfigPath;
  std::string port;
  std::string host;

  auto* config_opt = single(app, "-c,--config", config, "Path to configuration file");
  config_opt->type_name("CONFIG");
  config_opt->default_str(kDefaultConfigPath);
  // A CLI11 check returns the error text, and an empty string means the value is accepted.
  config_opt->check(
      [](const std::string& v) { return v.empty() ? std::string("value must not be empty") : ""; },
      "");
  switch_flag(app, "--mcp", args.mcp, "Run in MCP server mode (stdio)");
  // Read as text: the parser's own number reading would take "0x4e21" as hex
  // and "020000" as octal; a port is decimal only.
  auto* port_opt = single(app, "-p,--port", port, "Override server port");
  port_opt->type_name("PORT");
  port_opt->check(
      [](const std::string& v) {
        return config::parse_port(v) ? std::string()
                                     : "Value " + v + " is not a decimal port from 0 to 65535";
      },
      "");
  auto* host_opt = single(app, "--host", host, "Override server host");
  host_opt->type_name("HOST");
  host_opt->check(
      [](const std::string& v) {
        return base::is_valid_utf8(v) ? std::string() : std::string("invalid UTF-8");
      },
      "");
  switch_flag(app, "-v,--verbose", args.verbose, "Enable verbose logging");
  switch_flag(app, "--init", args.init, "Initialize a new config file with defaults");

  // The first element is the program name and is left out; an empty argv has none to skip.
  std::vector<std::string> rest(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  // CLI11 lets a flag take "=value"; switches here take no value at all.
  for (const auto& arg : rest) {
    // What follows "--" is positional, so it is not searched for switches.
    if (arg == "--") break;
    for (const char* name : {"--mcp=", "--verbose=", "--init="}) {
      if (arg.rfind(name, 0) == 0) {
        // The length less one drops the "=", so "--mcp=1" is reported as "--mcp takes no value".
        err << "error: " << std::string(name, std::strlen(name) - 1)
            << " takes no value\n\nFor more information, try '--help'.\n";
        return {std::nullopt, kUsageError};
      }
    }
  }
  std::reverse(rest.begin(), rest.end());  // CLI11 takes the vector form in reverse order
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp& e) {
    // Help and version requests arrive as exceptions derived from ParseError, so their handlers
    // must stand before the general one.
    out << app.help();
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << '\n';
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    err << "error: " << e.what() << "\n\n"
        << "For more information, try '--help'.\n";
    return {std::nullopt, kUsageError};
  }

  args.config = config;
  // Set only when the option was given, so that an absent port or host stays distinguishable from
  // a supplied one. The check has already accepted this text; config needs no such test because it
  // starts from the default path.
  if (port_opt->count() > 0) args.port = config::parse_port(port);
  if (host_opt->count() > 0) args.host = host;
  return {args, 0};
}

}  // namespace ormelk::app
