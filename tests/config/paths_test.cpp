/*
 * Checks how a leading tilde is expanded and where the default data folder lies. Most tests pass
 * the profile folder to the functions ending in _with, so their results do not depend on the
 * machine; the last two go through HOME and the passwd entry. Results are mostly compared as
 * native strings, since path equality would treat "a//b" and "a/b" as the same.
 */
#include "config/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "env_guard.hpp"
#include "platform/known_folders.hpp"

namespace ormelk::config {
namespace {

namespace fs = std::filesystem;

TEST(ExpandPath, ExpandsOnlyALeadingTildeComponent) {
  const std::optional<fs::path> profile = fs::path("/home/dev");
  struct Case {
    const char* input;
    const char* expected;
  };
  // The separators after the tilde collapse, as do trailing ones, but those inside the rest stay:
  // "~//a//b//" gives "/home/dev/a//b". Dot components go only at the ends, and ".." is not
  // resolved. A backslash is not a separator here, so "~\\.claude" is an ordinary name.
  const Case cases[] = {
      {"~/.dovra/config.toml", "/home/dev/.dovra/config.toml"},
      {"~", "/home/dev/"},
      {"~/", "/home/dev/"},
      {"~/data/", "/home/dev/data"},
      {"~//a//b//", "/home/dev/a//b"},
      {"~/./a/./b/.", "/home/dev/a/./b"},
      {"~/.", "/home/dev/"},
      {"~/..", "/home/dev/.."},
      {"~x/config.toml", "~x/config.toml"},
      {"~\\.claude\\projects", "~\\.claude\\projects"},
      {"data/~/x", "data/~/x"},
      {"/data", "/data"},
      {"./~/x", "./~/x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand_path_with(c.input, profile).native(), c.expected) << c.input;
  }
}

TEST(ExpandPath, ProfileWithTrailingSeparatorGetsNoSecondOne) {
  // Joining must not double the separator: a profile of "/" gives "/x", not "//x".
  EXPECT_EQ(expand_path_with("~/x", fs::path("/")).native(), "/x");
  EXPECT_EQ(expand_path_with("~", fs::path("/home/dev/")).native(), "/home/dev/");
  EXPECT_EQ(default_data_dir_with(fs::path("/home/dev/")).native(), "/home/dev/.dovra");
}

TEST(ExpandPath, WithoutProfileEverythingIsUnchanged) {
  for (const char* input : {"~", "~/.dovra/config.toml", "~/data/", "/abs", ""}) {
    // With no profile the input is returned untouched, so even the trailing separator of "~/data/"
    // survives.
    EXPECT_EQ(expand_path_with(input, std::nullopt).native(), input);
  }
  // The default then becomes a relative path, which depends on the working directory.
  EXPECT_EQ(default_data_dir_with(std::nullopt).native(), ".dovra");
}

TEST(ExpandPath, ExpandingTwiceChangesNothing) {
  const std::optional<fs::path> profile = fs::path("/home/dev");
  for (const char* input : {"~", "~/a/b/", "~/.dovra/config.toml"}) {
    // The first result starts with the profile folder instead of a tilde, so the second call has
    // nothing to expand.
    fs::path once = expand_path_with(input, profile);
    EXPECT_EQ(expand_path_with(once, profile), once) << input;
  }
}

TEST(ExpandPath, UsesHomeFromTheEnvironment) {
  testing::EnvGuard env;
  env.set("HOME", "/srv/someone");
  EXPECT_EQ(expand_path("~/.dovra/config.toml").native(), "/srv/someone/.dovra/config.toml");
  EXPECT_EQ(expand_user_path("~").native(), "/srv/someone/");
  EXPECT_EQ(default_data_dir().native(), "/srv/someone/.dovra");
}

TEST(ProfileFolder, FallsBackToThePasswdEntry) {
  testing::EnvGuard env;
  passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  // An empty HOME is treated like an unset one. Both rounds must give the folder from the passwd
  // entry.
  for (bool empty : {false, true}) {
    if (empty) {
      env.set("HOME", "");
    } else {
      env.unset("HOME");
    }
    auto folder = platform::profile_folder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->native(), entry->pw_dir);
  }
}

}  // namespace
}  // namespace ormelk::config
