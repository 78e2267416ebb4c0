/*
 * Exercises loading, serializing and saving configurations on real files in temporary folders.
 * Text written by hand goes through load_config, while records built in memory go through
 * serialize_config or save_config and are compared with exact text or loaded back. The load_error
 * and save_error helpers turn an expected exception into a value, so that its kind and message can
 * be checked. The failure tests also reread the target and count the folder's entries, because a
 * failed save must keep the old content and leave no temporary file.
 */
#include "config/file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <limits>

#include "base/error.hpp"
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

// Returns a copy of the caught error. If loading succeeds, it records a non-fatal failure and
// returns a placeholder, so the caller's checks still run. Exceptions of other types pass through
// to the test framework.
ServiceError load_error(const fs::path& path) {
  try {
    load_config(path);
  } catch (const ServiceError& error) {
    return error;
  }
  ADD_FAILURE() << "loaded " << path;
  return ServiceError::config("no error");
}

// Works like load_error, with a save in place of the load.
ServiceError save_error(const fs::path& path, const Config& config) {
  try {
    save_config(path, config);
  } catch (const ServiceError& error) {
    return error;
  }
  ADD_FAILURE() << "saved " << path;
  return ServiceError::config("no error");
}

// The mask keeps the permission, set-id and sticky bits and drops the file type, so a regular
// file's 0100600 becomes 0600. stat follows symbolic links, so the mode is that of the target.
mode_t file_mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Counts direct children only, hidden ones included, which lets a leftover temporary file show up.
// The iterator itself skips the dot and dot-dot entries.
std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A record with every optional member present and nothing at its default.
Config full_record() {
  Config c;
  c.storage = StorageBackend::Ephemeral;
  // The key holds a quote, a backslash, a newline and a control byte, which a TOML basic string
  // must escape. The name holds two- and three-byte UTF-8 characters and a tab.
  c.server = {8123, "0.0.0.0", "se\"cr\\et\n\x01", false, "Box \xC3\xA9 \xE2\x80\x94 \t"};
  c.watch = {{"~/.claude/projects", "claude_code", true}, {"/srv/w'x", "other", false}};
  c.ai.provider = "claude_code";
  c.ai.title_generation = false;
  c.ai.marker_detection = true;
  c.ai.memory_extraction = false;
  c.ai.skills_discovery = true;
  c.scheduler.ranking = {1, 2};
  // The sum is 0.30000000000000004 as a double, so writing too few digits would break the round
  // trip.
  c.scheduler.duplicate_cleanup = {3, 0.1 + 0.2, 4};
  c.scheduler.embedding_refresh = {5, 6};
  // The interval is the 32-bit unsigned maximum, and the batch size is 2^63 - 1, the largest
  // signed 64-bit integer. The threshold 1e-7 tests the writing of very small numbers.
  c.scheduler.skill_cleanup = {4294967295u, 1e-7, 9223372036854775807u};
  // Zero is an ordinary value here and must come back as zero, not as the default of 100.
  c.ephemeral = {0, 7};
  c.data_dir = "~/data dir";
  return c;
}

TEST(LoadConfig, Failures) {
  TempDir dir;
  {
    // A missing file is reported as a configuration error, not as an I/O error, and the message
    // names the path.
    ServiceError error = load_error(dir / "absent.toml");
    EXPECT_EQ(error.kind(), ErrorKind::Config);
    EXPECT_EQ(error.message(), "Configuration error: Configuration file not found: " +
                                   (dir / "absent.toml").string());
  }
  {
    // A folder exists but cannot be read as a file, which gives the I/O kind instead.
    ServiceError error = load_error(dir.path());
    EXPECT_EQ(error.kind(), ErrorKind::Io) << error.message();
  }
  {
    // 0xE9 starts a three-byte UTF-8 sequence, but a quote follows it, so the text is not valid
    // UTF-8. That is reported as an I/O error, not as a TOML error.
    write_file(dir / "latin1.toml", "host = \"caf\xE9\"\n");
    ServiceError error = load_error(dir / "latin1.toml");
    EXPECT_EQ(error.kind(), ErrorKind::Io) << error.message();
  }
  {
    write_file(dir / "bad.toml", "[server\n");
    ServiceError error = load_error(dir / "bad.toml");
    EXPECT_EQ(error.kind(), ErrorKind::TomlParse);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The column and the parser's own wording are left open.
    EXPECT_EQ(error.message().rfind("TOML parse error: line 1, column", 0), 0u) << error.message();
  }
}

TEST(LoadConfig, ExpandsTildeAndSkipsByteOrderMark) {
  TempDir dir;
  testing::EnvGuard env;
  // Pointing HOME at the temporary folder makes the tilde path below resolve to the file this test
  // writes.
  env.set("HOME", dir.path().string());
  fs::create_directory(dir / ".dovra");
  write_file(dir / ".dovra" / "config.toml", "\xEF\xBB\xBF[server]\nport = 1234\n");
  EXPECT_EQ(load_config("~/.dovra/config.toml").server.port, 1234);
  // A tilde followed by a name is not expanded, so the message shows the path exactly as it was
  // given.
  ServiceError error = load_error("~other/config.toml");
  EXPECT_NE(error.message().find("not found: ~other/config.toml"), std::string::npos);
}

TEST(LoadConfig, EmptyFileIsTheDefault) {
  TempDir dir;
  write_file(dir / "c.toml", "");
  // Empty text is a valid document with no keys, so each member keeps its default. Only a file
  // that is absent is an error.
  EXPECT_EQ(load_config(dir / "c.toml"), Config{});
}

TEST(LoadConfig, FoldsTheOlderAiForm) {
  struct Case {
    const char* name;
    const char* ai_table;
    AiConfig expected;
  };
  // The expected switches are in the order title, marker, memory, skills. In the fourth case the
  // features table takes over title, memory and skills: title becomes false, while memory and
  // skills return to true because the table leaves them out, although the outer table said false.
  // The marker switch is not one of the three, so its outer false stays.
  const Case cases[] = {
      {"enabled false drops the provider", "provider = \"claude_code\"\nenabled = false\n",
       AiConfig{}},
      {"enabled true supplies no provider", "enabled = true\n", AiConfig{}},
      {"enabled true keeps the provider", "provider = \"p\"\nenabled = true\n",
       AiConfig{"p", true, true, true, true, {}, {}}},
      {"features replace three switches",
       "memory_extraction = false\nmarker_detection = false\nskills_discovery = false\n"
       "[ai.features]\ntitle_generation = false\n",
       AiConfig{std::nullopt, false, false, true, true, {}, {}}},
      {"marker_detection in features is unknown", "[ai.features]\nmarker_detection = false\n",
       AiConfig{}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "c.toml", std::string("[ai]\n") + c.ai_table);
    Config config = load_config(dir / "c.toml");
    EXPECT_EQ(config.ai, c.expected);
    // The leading newline keeps "mdns_enabled = " from matching. No watch entries exist here, so
    // their enabled lines cannot match either.
    EXPECT_EQ(serialize_config(config).find("\nenabled = "), std::string::npos);
    EXPECT_EQ(serialize_config(config).find("features"), std::string::npos);
  }
}

TEST(SaveConfig, GoldenLayout) {
  Config c = full_record();
  // Plain strings replace the two that need escaping, so this text fixes the layout alone; the
  // round-trip test covers the escapes.
  c.server.api_key = "key";
  c.server.instance_name = "Box";
  // The two top-level keys must come before the first header, since TOML assigns any key after a
  // header to that table.
  const char* expected =
      "storage = \"ephemeral\"\n"
      "data_dir = \"~/data dir\"\n"
      "\n"
      "[server]\n"
      "port = 8123\n"
      "host = \"0.0.0.0\"\n"
      "api_key = \"key\"\n"
      "mdns_enabled = false\n"
      "instance_name = \"Box\"\n"
      "\n"
      "[[watch]]\n"
      "path = \"~/.claude/projects\"\n"
      "parser = \"claude_code\"\n"
      "enabled = true\n"
      "\n"
      "[[watch]]\n"
      "path = \"/srv/w'x\"\n"
      "parser = \"other\"\n"
      "enabled = false\n"
      "\n"
      "[ai]\n"
      "provider = \"claude_code\"\n"
      "title_generation = false\n"
      "marker_detection = true\n"
      "memory_extraction = false\n"
      "skills_discovery = true\n"
      "\n"
      "[scheduler.ranking]\n"
      "interval_hours = 1\n"
      "batch_size = 2\n"
      "\n"
      "[scheduler.duplicate_cleanup]\n"
      "interval_hours = 3\n"
      "similarity_threshold = 0.30000000000000004\n"
      "batch_size = 4\n"
      "\n"
      "[scheduler.embedding_refresh]\n"
      "interval_hours = 5\n"
      "batch_size = 6\n"
      "\n"
      "[scheduler.skill_cleanup]\n"
      "interval_hours = 4294967295\n"
      "similarity_threshold = 0.0000001\n"
      "batch_size = 9223372036854775807\n"
      "\n"
      "[ephemeral]\n"
      "max_sessions = 0\n"
      "max_messages_per_session = 7\n";
  EXPECT_EQ(serialize_config(c), expected);
}

TEST(SaveConfig, DefaultRecordLayout) {
  Config c;
  // The default folder depends on the user's home, so a fixed path is needed for comparing the
  // whole text.
  c.data_dir = "/home/dev/.dovra";
  // An empty watch list is written as an inline array among the top-level keys, whereas a filled
  // one becomes [[watch]] tables after [server]. Absent optionals, such as the API key and the
  // provider, produce no line at all.
  const char* expected =
      "storage = \"db\"\n"
      "watch = []\n"
      "data_dir = \"/home/dev/.dovra\"\n"
      "\n"
      "[server]\n"
      "port = 19420\n"
      "host = \"127.0.0.1\"\n"
      "mdns_enabled = true\n"
      "\n"
      "[ai]\n"
      "title_generation = true\n"
      "marker_detection = true\n"
      "memory_extraction = true\n"
      "skills_discovery = true\n"
      "\n"
      "[scheduler.ranking]\n"
      "interval_hours = 6\n"
      "batch_size = 500\n"
      "\n"
      "[scheduler.duplicate_cleanup]\n"
      "interval_hours = 24\n"
      "similarity_threshold = 0.75\n"
      "batch_size = 500\n"
      "\n"
      "[scheduler.embedding_refresh]\n"
      "interval_hours = 12\n"
      "batch_size = 100\n"
      "\n"
      "[scheduler.skill_cleanup]\n"
      "interval_hours = 24\n"
      "similarity_threshold = 0.8\n"
      "batch_size = 500\n"
      "\n"
      "[ephemeral]\n"
      "max_sessions = 100\n"
      "max_messages_per_session = 50\n";
  EXPECT_EQ(serialize_config(c), expected);
}

TEST(SaveConfig, ThresholdForms) {
  struct Case {
    double value;
    const char* text;
  };
  // A whole number keeps a fraction, so 1 becomes "1.0" and TOML reads it back as a float instead
  // of an integer. Negative zero and negative infinity keep their sign, but NaN loses it.
  const Case cases[] = {{0.75, "0.75"},
                        {0.80, "0.8"},
                        {1, "1.0"},
                        {-0.0, "-0.0"},
                        {123456789.0, "123456789.0"},
                        {std::numeric_limits<double>::infinity(), "inf"},
                        {-std::numeric_limits<double>::infinity(), "-inf"},
                        {-std::numeric_limits<double>::quiet_NaN(), "nan"}};
  for (const Case& c : cases) {
    Config config;
    config.scheduler.duplicate_cleanup.similarity_threshold = c.value;
    std::string text = serialize_config(config);
    EXPECT_NE(text.find(std::string("similarity_threshold = ") + c.text + "\n"), std::string::npos)
        << c.text << "\n"
        << text;
  }
}

TEST(SaveConfig, RoundTripsAFullRecord) {
  TempDir dir;
  // The second save replaces the longer text of the first, so leftover content would show up as a
  // difference.
  for (const Config& record : {full_record(), Config{}}) {
    save_config(dir / "c.toml", record);
    EXPECT_EQ(load_config(dir / "c.toml"), record);
  }
}

TEST(SaveConfig, RewritesWhatItLoaded) {
  TempDir dir;
  // Saving writes the loaded record, not the old text. The projects table is read as a watch entry
  // and comes back under the new name, while the comment and the unknown key are lost.
  write_file(dir / "c.toml",
             "# comment\nunknown = 1\n[[projects]]\npath = \"p\"\n"
             "[scheduler.skill_cleanup]\nsimilarity_threshold = 0.80\n");
  Config loaded = load_config(dir / "c.toml");
  save_config(dir / "c.toml", loaded);
  std::string text = read_file(dir / "c.toml");
  EXPECT_NE(text.find("[[watch]]\npath = \"p\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("projects"), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_EQ(text.find('#'), std::string::npos);
  EXPECT_NE(text.find("similarity_threshold = 0.8\n"), std::string::npos);
  // The loaded text had no data_dir, so the default was filled in, and saving makes it explicit.
  EXPECT_NE(text.find("data_dir = " + std::string("\"") + default_data_dir().string() + "\""),
            std::string::npos);
}

// The file may hold the API key: whatever mode a file had before, the saved
// one is its owner's alone.
TEST(SaveConfig, SavedFileIsOwnerOnly) {
  TempDir dir;
  save_config(dir / "new.toml", Config{});
  EXPECT_EQ(file_mode(dir / "new.toml"), 0600u);
  // The starting modes range from readable by others to already private, and each must end as
  // 0600, so the old mode is not carried over.
  for (mode_t before : {0644, 0640, 0666, 0604, 0600}) {
    write_file(dir / "old.toml", "x = 1\n");
    ::chmod((dir / "old.toml").c_str(), before);
    save_config(dir / "old.toml", Config{});
    EXPECT_EQ(file_mode(dir / "old.toml"), 0600u) << std::oct << before;
  }
  EXPECT_EQ(entries_in(dir.path()), 2u);  // no temporary file left behind
}

TEST(SaveConfig, FollowsASymbolicLink) {
  TempDir dir;
  write_file(dir / "real.toml", "");
  // The relative target is resolved against the link's own folder, not the working directory.
  fs::create_symlink("real.toml", dir / "link.toml");
  save_config(dir / "link.toml", full_record());
  // Replacing the path itself would turn the link into a regular file and leave real.toml empty,
  // so both the link and its target are checked.
  EXPECT_TRUE(fs::is_symlink(dir / "link.toml"));
  EXPECT_EQ(load_config(dir / "real.toml"), full_record());
}

TEST(SaveConfig, MissingFolderFailsAndCreatesNothing) {
  TempDir dir;
  // The save does not create missing parent folders; it reports an I/O error instead.
  ServiceError error = save_error(dir / "no" / "c.toml", Config{});
  EXPECT_EQ(error.kind(), ErrorKind::Io);
  EXPECT_FALSE(fs::exists(dir / "no"));
  EXPECT_EQ(entries_in(dir.path()), 0u);
}

// Makes saves fail at different stages: unwritable text, a number out of range, a write cut short,
// and a target that is a folder. The old content is reread after each one.
TEST(SaveConfig, FailedSavesLeaveTheOldFileAlone) {
  TempDir dir;
  const std::string old = "# hand-written\n[server]\nport = 1\n";
  write_file(dir / "c.toml", old);

  Config bad_text;
  // TOML text must be UTF-8, so a path with the byte 0xFF cannot be serialized.
  bad_text.watch = {{"/srv/\xFF", "claude_code", true}};
  ServiceError error = save_error(dir / "c.toml", bad_text);
  EXPECT_EQ(error.kind(), ErrorKind::Config);
  EXPECT_EQ(error.message().rfind("Configuration error: Failed to serialize config: ", 0), 0u)
      << error.message();
  EXPECT_EQ(read_file(dir / "c.toml"), old);

  Config bad_number;
  // This is 2^64 - 1, above the signed 64-bit limit of 2^63 - 1 that full_record still saves.
  bad_number.ephemeral.max_sessions = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(save_error(dir / "c.toml", bad_number).kind(), ErrorKind::Config);
  EXPECT_EQ(read_file(dir / "c.toml"), old);

  {
    // The write itself fails part way: the file size limit stops it.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process. Once it is ignored, a write past the limit returns
    // an error that the save can report.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays, so the process can raise the soft one
    // again without privileges.
    rlimit small = saved;
    // The text of full_record is far longer than 64 bytes, so the write starts and then fails.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The outcome is kept in a flag and checked after the limit is restored, because the limit
    // applies to any file the process writes, test reports included.
    bool failed = false;
    try {
      save_config(dir / "c.toml", full_record());
    } catch (const ServiceError& e) {
      failed = e.kind() == ErrorKind::Io;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(failed);
  }
  EXPECT_EQ(read_file(dir / "c.toml"), old);

  // A regular file cannot take the place of an existing folder, so this save fails with the I/O
  // kind.
  fs::create_directory(dir / "folder.toml");
  EXPECT_EQ(save_error(dir / "folder.toml", Config{}).kind(), ErrorKind::Io);
  EXPECT_EQ(entries_in(dir.path()), 2u);  // c.toml and the folder, no temporary files
  EXPECT_EQ(read_file(dir / "c.toml"), old);
}

TEST(ConfigFileMutex, IsOneProcessWideLock) {
  // Equal addresses mean that both calls refer to one mutex, so callers in different places really
  // exclude each other.
  EXPECT_EQ(&config_file_mutex(), &config_file_mutex());
  std::lock_guard lock(config_file_mutex());
  EXPECT_FALSE(config_file_mutex().try_lock());
}

}  // namespace
}  // namespace ormelk::config
