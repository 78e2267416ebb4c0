/*
 * Checks command line parsing without starting the program. Each test sends its words through a
 * helper that calls parse_args with string streams, then looks at the outcome and at what was
 * written to either stream. Parsed args mean the program may go on; without them, exit_status
 * separates a finished help or version request (0) from a usage error (2).
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

using ormelk::app::parse_args;

namespace {

struct Parsed {
  ormelk::app::ParseOutcome outcome;
  std::string out, err;
};

// Puts a program path in front, as parse_args expects the full argument vector, so the cases list
// just what follows the program name. The streams are read after parsing has filled them.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/ormelk");
  std::ostringstream out, err;
  Parsed p{parse_args(args, out, err), "", ""};
  p.out = out.str();
  p.err = err.str();
  return p;
}

}  // namespace

TEST(CommandLine, DefaultsWithoutArguments) {
  auto p = parse({});
  ASSERT_TRUE(p.outcome.args);
  const auto& a = *p.outcome.args;
  EXPECT_EQ(a.config, "~/.dovra/config.toml");
  EXPECT_FALSE(a.mcp);
  EXPECT_FALSE(a.verbose);
  EXPECT_FALSE(a.init);
  // An absent port or host means there is nothing to override, which differs from port 0, a value
  // that can be given.
  EXPECT_FALSE(a.port);
  EXPECT_FALSE(a.host);
}

TEST(CommandLine, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint16_t> port;
  };
  // A leading zero does not switch to octal: 020000 is 20000, not 8192. Both ends of the 16-bit
  // range are accepted, as is a plus sign.
  const Case cases[] = {
      {{"--port=8080"}, 8080},
      {{"--port", "8080"}, 8080},
      {{"-p", "8080"}, 8080},
      {{"-p8080"}, 8080},
      {{"--port", "0"}, 0},
      {{"--port", "65535"}, 65535},
      // Decimal only, whatever the leading zeros.
      {{"--port", "08080"}, 8080},
      {{"--port", "020000"}, 20000},
      {{"--port", "+80"}, 80},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_TRUE(p.outcome.args) << c.args[0] << " " << p.err;
    EXPECT_EQ(p.outcome.args->port, c.port);
  }
  auto p = parse({"-c", "/x/c.toml", "--mcp", "--host", "0.0.0.0", "-v", "--init"});
  ASSERT_TRUE(p.outcome.args) << p.err;
  EXPECT_EQ(p.outcome.args->config, "/x/c.toml");
  EXPECT_TRUE(p.outcome.args->mcp);
  EXPECT_EQ(p.outcome.args->host, "0.0.0.0");
  EXPECT_TRUE(p.outcome.args->verbose);
  EXPECT_TRUE(p.outcome.args->init);
}

TEST(CommandLine, UsageErrorsExitTwoWithNothingOnStdout) {
  // A number must be used up entirely, so 0x4e21 is refused and not cut to 0, and a trailing space
  // is an error. 065536 is one above the range once its zero is dropped. Options may not repeat,
  // flags take no value, and values must be non-empty where a path is wanted and valid UTF-8.
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", "abc"},
      {"--port", "0x4e21"},
      {"--port", "0b1"},
      {"--port", "8080 "},
      {"--port", "065536"},
      {"-c", "a", "-c", "b"},
      {"--verbose", "--verbose"},
      {"--mcp=true"},
      {"--config", ""},
      {"--unknown"},
      {"stray"},
      {"--port"},
      {"--host", "\xff\xfe"},
      {"-v", "-v"},
  };
  for (const auto& args : cases) {
    auto p = parse(args);
    EXPECT_FALSE(p.outcome.args) << args[0];
    EXPECT_EQ(p.outcome.exit_status, 2) << args[0];
    EXPECT_TRUE(p.out.empty()) << args[0];
    EXPECT_FALSE(p.err.empty()) << args[0];
  }
}

TEST(CommandLine, HelpAndVersion) {
  auto v = parse({"-V"});
  EXPECT_EQ(v.outcome.exit_status, 0);
  EXPECT_FALSE(v.outcome.args);
  EXPECT_EQ(v.out, "ormelk 0.3.0\n");

  auto h = parse({"--help"});
  EXPECT_EQ(h.outcome.exit_status, 0);
  EXPECT_FALSE(h.outcome.args);
  // Searches for fragments, so the layout of the help may change as long as no fragment is broken
  // by a line wrap.
  for (const char* text :
       {"Ormelk - headless service for AI coding sessions", "--config", "CONFIG", "--mcp", "--port",
        "PORT", "--host", "HOST", "--verbose", "--init", "Path to configuration file",
        "Run in MCP server mode (stdio)", "Override server port", "Override server host",
        "Enable verbose logging", "Initialize a new config file with defaults",
        "~/.dovra/config.toml", "ormelk"}) {
    EXPECT_NE(h.out.find(text), std::string::npos) << text;
  }
}
