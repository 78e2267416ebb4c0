/*
 * Runs apply_env_overrides on one fixed configuration after setting or clearing the variables
 * through EnvGuard. Each test then checks the changed Config and the returned lists of names: set,
 * applied and ignored. Variables a test does not mean to set must be cleared before the call,
 * since the function reads the real process environment.
 */
#include "config/env.hpp"

#include <gtest/gtest.h>

#include "env_guard.hpp"

namespace ormelk::config {
namespace {

using Names = std::vector<std::string>;

// The order matters: the test that sets everything compares the reported names with this array
// element by element.
const char* const kVariables[] = {"DOVRA_SERVER_HOST", "DOVRA_SERVER_PORT", "DOVRA_SERVER_API_KEY",
                                  "DOVRA_DATA_DIR"};

// None of these values equals an override used below, so a port of 19500 after a call shows that
// the override was not taken.
Config file_config() {
  Config c;
  c.server.host = "10.0.0.1";
  c.server.port = 19500;
  c.server.api_key = "file-key";
  c.data_dir = "/file/data";
  return c;
}

TEST(EnvOverrides, NothingSetChangesNothing) {
  testing::EnvGuard env;
  for (const char* name : kVariables) env.unset(name);
  Config c = file_config();
  EnvOverrides result = apply_env_overrides(c);
  EXPECT_EQ(c, file_config());
  EXPECT_TRUE(result.set.empty() && result.applied.empty() && result.ignored.empty());
}

TEST(EnvOverrides, AllSetAreAppliedInOrder) {
  testing::EnvGuard env;
  // Set in the reverse of the kVariables order, so the match below shows that reporting does not
  // follow the order of setting.
  env.set("DOVRA_DATA_DIR", "~/env-data");
  env.set("DOVRA_SERVER_API_KEY", "env-key");
  env.set("DOVRA_SERVER_PORT", "+8080");
  // An empty host counts as a value and is applied, whereas an empty port is ignored.
  env.set("DOVRA_SERVER_HOST", "");
  Config c = file_config();
  EnvOverrides result = apply_env_overrides(c);
  EXPECT_EQ(c.server.host, "");
  EXPECT_EQ(c.server.port, 8080);
  EXPECT_EQ(c.server.api_key, std::optional<std::string>("env-key"));
  // The tilde is stored as written; overriding does not expand it.
  EXPECT_EQ(c.data_dir.native(), "~/env-data");
  const Names all(std::begin(kVariables), std::end(kVariables));
  EXPECT_EQ(result.applied, all);
  EXPECT_EQ(result.set, all);
  EXPECT_TRUE(result.ignored.empty());
}

TEST(EnvOverrides, PortValues) {
  struct Case {
    const char* value;
    std::uint16_t port;
    bool applied;
  };
  // Accepted are decimal digits within 0 to 65535, with an optional plus and leading zeros. 65536
  // is one too many for 16 bits, and the twenty-digit number exceeds 64 bits too. Surrounding
  // spaces are not trimmed.
  const Case cases[] = {{"8080", 8080, true},
                        {"+8080", 8080, true},
                        {"0", 0, true},
                        {"65535", 65535, true},
                        {"065535", 65535, true},
                        {"65536", 19500, false},
                        {"-1", 19500, false},
                        {"http", 19500, false},
                        {"", 19500, false},
                        {"+", 19500, false},
                        {" 80", 19500, false},
                        {"80 ", 19500, false},
                        {"99999999999999999999", 19500, false}};
  for (const Case& c : cases) {
    testing::EnvGuard env;
    for (const char* name : kVariables) env.unset(name);
    env.set("DOVRA_SERVER_PORT", c.value);
    Config config = file_config();
    EnvOverrides result = apply_env_overrides(config);
    EXPECT_EQ(config.server.port, c.port) << c.value;
    // A rejected value still appears in set, so "-1" gives one name in set, one in ignored and
    // none in applied.
    EXPECT_EQ(result.set, Names{"DOVRA_SERVER_PORT"}) << c.value;
    EXPECT_EQ(result.applied.size(), c.applied ? 1u : 0u) << c.value;
    EXPECT_EQ(result.ignored.size(), c.applied ? 0u : 1u) << c.value;
  }
}

TEST(EnvOverrides, EmptyApiKeyRemovesTheKey) {
  testing::EnvGuard env;
  for (const char* name : kVariables) env.unset(name);
  env.set("DOVRA_SERVER_API_KEY", "");
  Config c = file_config();
  EnvOverrides result = apply_env_overrides(c);
  // An empty value clears the optional instead of storing an empty string, and that counts as
  // applied.
  EXPECT_FALSE(c.server.api_key.has_value());
  EXPECT_EQ(result.applied, Names{"DOVRA_SERVER_API_KEY"});
}

TEST(EnvOverrides, ValuesThatAreNotUtf8AreNeitherAppliedNorListed) {
  testing::EnvGuard env;
  // The byte 0xFF cannot occur in UTF-8. Unlike a malformed port, such a value is not even listed
  // in set.
  for (const char* name : kVariables) env.set(name, "bad\xFF");
  Config c = file_config();
  EnvOverrides result = apply_env_overrides(c);
  EXPECT_EQ(c, file_config());
  EXPECT_TRUE(result.set.empty());
}

}  // namespace
}  // namespace ormelk::config
