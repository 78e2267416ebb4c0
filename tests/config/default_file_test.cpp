/*
 * Checks the writer of the default config file on a real file system, inside temporary folders.
 * The written text is compared with a golden file and the built-in constant, then loaded through
 * load_config to tie it to the defaults. Other tests cover existing targets, missing folders, and
 * failures before and during the write. Two tests change process-wide state, HOME and the file
 * size limit.
 */
#include "config/default_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "base/error.hpp"
#include "config/file.hpp"
#include "env_guard.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::config {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;
using base::ServiceError;
using ormelk::testing::read_file;
using ormelk::testing::TempDir;
using ormelk::testing::write_file;

const fs::path kGolden = fs::path(ORMELK_SOURCE_DIR) / "tests/config/data/default_config.toml";

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so the
  // result compares directly with 0600 or 0700.
  return info.st_mode & 07777;
}

TEST(DefaultConfigFile, WritesTheFixedTextUnderTheProfileFolder) {
  TempDir home;
  testing::EnvGuard env;
  // HOME has to change before the call, because the "~" in the path is expected to resolve to it.
  env.set("HOME", home.path().string());
  write_default_config("~/.dovra/config.toml");

  const fs::path file = home / ".dovra" / "config.toml";
  std::string text = read_file(file);
  EXPECT_EQ(text.size(), 1927u);
  EXPECT_EQ(text, read_file(kGolden));
  EXPECT_EQ(text, kDefaultConfigText);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 72);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(home / ".dovra"), 0700u);
}

TEST(DefaultConfigFile, LoadsAsTheDefaultsPlusOneWatchEntry) {
  TempDir dir;
  write_default_config(dir / "config.toml");
  Config expected;
  expected.watch = {WatchConfig{"~/.claude/projects", "claude_code", true}};
  EXPECT_EQ(load_config(dir / "config.toml"), expected);
}

TEST(DefaultConfigFile, LeavesAnythingAlreadyThereAlone) {
  TempDir dir;
  const fs::path file = dir / "config.toml";
  write_default_config(file);
  write_file(file, "# edited\n");
  write_default_config(file);
  EXPECT_EQ(read_file(file), "# edited\n");

  // A folder under the target name counts as present too: no error, and nothing is written into
  // it.
  fs::create_directory(dir / "folder.toml");
  write_default_config(dir / "folder.toml");
  EXPECT_TRUE(fs::is_empty(dir / "folder.toml"));
}

TEST(DefaultConfigFile, CreatesMissingFolders) {
  TempDir dir;
  write_default_config(dir / "x" / "y" / "z.toml");
  EXPECT_EQ(read_file(dir / "x" / "y" / "z.toml"), kDefaultConfigText);
  EXPECT_EQ(mode_of(dir / "x"), 0700u);
  EXPECT_EQ(mode_of(dir / "x" / "y"), 0700u);
}

TEST(DefaultConfigFile, FailuresAreIoErrors) {
  TempDir dir;
  write_file(dir / "plain", "");
  try {
    write_default_config(dir / "plain" / "sub" / "config.toml");
    ADD_FAILURE() << "no error";
  } catch (const ServiceError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::Io);
    EXPECT_EQ(error.message().rfind("IO error: ", 0), 0u);
  }

  // A write that fails part way removes the file it created.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error instead.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // 100 bytes is less than the 1927 of the text, so the write fails part way. Lowering just the
  // soft limit allows the old value to be restored.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The outcome is kept in a flag and checked once the limit is back, since the limit covers the
  // whole process, including a test report written to a file.
  bool io_error = false;
  try {
    write_default_config(dir / "config.toml");
  } catch (const ServiceError& error) {
    io_error = error.kind() == ErrorKind::Io;
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_TRUE(io_error);
  EXPECT_FALSE(fs::exists(dir / "config.toml"));
}

TEST(DefaultConfigFile, PlaceholderKeyIsRecognised) {
  TempDir dir;
  std::string text(kDefaultConfigText);
  std::string commented = "# api_key = \"<replace-this!>\"";
  // Without a match, replace would get npos as its position and throw, so the test stops here
  // first.
  ASSERT_NE(text.find(commented), std::string::npos);
  text.replace(text.find(commented), commented.size(), "api_key = \"<replace-this!>\"");
  write_file(dir / "c.toml", text);
  Config config = load_config(dir / "c.toml");
  EXPECT_TRUE(is_placeholder_api_key(config.server));
  config.server.api_key = "a real key";
  EXPECT_FALSE(is_placeholder_api_key(config.server));
  config.server.api_key.reset();
  EXPECT_FALSE(is_placeholder_api_key(config.server));
}

}  // namespace
}  // namespace ormelk::config
