#include "db/project_lookup.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/known_folders.hpp"
#include "test_db.hpp"

namespace ormelk::db {
namespace {

using test::TempDatabase;

// The profile folder the look-up reads (HOME is only read here: setting it
// would race with every thread that reads the environment).
std::string profile() {
  auto folder = platform::profile_folder();
  return folder ? folder->string() : std::string();
}

class ProjectLookupTest : public ::testing::Test {
 protected:
  TempDatabase t;

  void add(const std::string& id, const std::string& folder) {
    ConnectionGuard guard = lock_connection(*t.db);
    SQLite::Statement insert(guard.connection(),
                             "INSERT INTO projects (id, name, folder_path, created_at, updated_at) "
                             "VALUES (?, ?, ?, 'x', 'x')");
    insert.bind(1, id);
    insert.bind(2, "name-" + id);
    insert.bind(3, folder);
    insert.exec();
  }
  std::string find(const std::string& path) {
    try {
      std::optional<ProjectMatch> match = find_project_by_path(*t.db->writer, path);
      return match ? match->id : "none";
    } catch (const base::ServiceError& error) {
      return "error: " + error.detail();
    }
  }
  std::string resolve(const std::string& value) {
    ConnectionGuard guard = lock_connection(*t.db);
    return resolve_project_id(guard.connection(), value).value_or("none");
  }
};

TEST_F(ProjectLookupTest, FindsByExactFolderPrefixAndTranscriptFolder) {
  const std::string home = profile();
  if (home.empty()) GTEST_SKIP() << "no profile folder";
  add("app", "/home/u/app");
  add("web", "/home/u/app/web");
  add("under", "/home/u/my_app");
  add("pct", "/data/%");
  add("claude", home + "/.claude/projects/-srv-x");
  add("empty", "");

  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/home/u/app", "app"},
      {"/home/u/app/", "app"},
      {"/home/u/app//", "app"},
      {"/home/u/app/src/lib", "app"},
      {"/home/u/app/web/x", "web"},
      {"/HOME/U/APP", "app"},
      {"/home/u/application", "none"},
      {"/home/u/myXapp/x", "none"},
      {"/home/u/my_app/x", "under"},
      {"/data/anything", "none"},
      {"/data/%/deeper", "pct"},
      {"/srv/x", "claude"},
      {"/elsewhere", "none"},
      {"/", "none"},  // the root stays the root; an empty folder matches nothing
      {"relative", "none"},
      {std::string(5000, 'a') + "/home/u/app", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find(c.path), c.expected) << c.path.substr(0, 60);
  }
}

// After the folder with only "/" replaced, the transcript folder as the
// coding tool names it: every character but an ASCII letter or digit as "-",
// one per UTF-16 code unit.
TEST_F(ProjectLookupTest, FindsTheTranscriptFolderAsTheCodingToolNamesIt) {
  const std::string home = profile();
  if (home.empty()) GTEST_SKIP() << "no profile folder";
  const std::string projects = home + "/.claude/projects/";
  add("plain", projects + "-home-u-plain");
  add("under", projects + "-home-u-my-app");
  add("dot", projects + "-home-u-site-io");
  add("space", projects + "-home-u-two-words");
  add("accent", projects + "-home-u-caf-");
  add("astral", projects + "-home-u-x--y");
  add("kept", projects + "-home-u-old_name");  // found by the "/"-only step
  add("kept-too", projects + "-home-u-old-name");

  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/home/u/plain", "plain"},
      {"/home/u/my_app", "under"},
      {"/home/u/my_app/", "under"},
      {"/home/u/site.io", "dot"},
      {"/home/u/two words", "space"},
      {"/home/u/caf\xc3\xa9", "accent"},
      {"/home/u/x\xf0\x9f\x9a\x80y", "astral"},
      {"/home/u/old_name", "kept"},
      {"/home/u/old.name", "kept-too"},
      {"/home/u/my_app/src", "none"},  // the prefix step compares stored folders
      {"/home/u/my%app' OR 1=1 --", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(find(c.path), c.expected) << c.path;
}

TEST_F(ProjectLookupTest, PrefixStepPrefersLongerThenExactCaseAndCutsAtSeparators) {
  add("lower", "/home/u/app");
  add("upper", "/Home/U/App");
  add("win", "C:\\u\\win");
  add("slash", "/srv/trail/");
  add("umlaut", "/home/\xc3\xbc");  // "ü"
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/home/u/app/x", "lower"},  // exact case before a case variant
      {"/HOME/U/APP/x", "upper"},  // neither exact: byte order ("/H" < "/h")
      {"C:\\u\\win\\x", "win"},
      {"c:\\U\\WIN", "win"},
      {"C:\\u\\winter", "none"},
      {"/srv/trail/x", "slash"},  // the folder's own last byte is the separator
      {"/srv/trail", "none"},
      {"/home/\xc3\xbc/x", "umlaut"},
      {"/home/\xc3\x9c/x", "none"},  // "Ü": only ASCII letters ignore case
      {"/home/\xc3", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(find(c.path), c.expected) << c.path;
}

// Peak resident memory of this process in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The same after resetting the peak to the current size where the kernel
// allows it.
long reset_peak_kib() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  return peak_kib();
}

// A path of 30,000 separators (60 KB, as a query string can carry) costs one
// pass over the stored folders: the answer comes without the memory that
// copies of all its prefixes would take (gigabytes).
TEST_F(ProjectLookupTest, PathOfThirtyThousandSeparatorsKeepsThePeakMemory) {
  add("app", "/home/u/app");
  for (int i = 0; i < 200; ++i) add("p" + std::to_string(i), "/srv/p" + std::to_string(i));
  std::string deep = "/home/u/app";
  std::string elsewhere = "/nowhere";
  for (int i = 0; i < 30000; ++i) {
    deep += "/x";
    elsewhere += "/x";
  }
  const long before = reset_peak_kib();
  ASSERT_GT(before, 0);
  EXPECT_EQ(find(deep), "app");
  EXPECT_EQ(find(elsewhere), "none");
  EXPECT_LT(peak_kib() - before, 64 * 1024);
}

TEST_F(ProjectLookupTest, FailedStatementGivesFailureText) {
  {
    ConnectionGuard guard = lock_connection(*t.db);
    guard->exec("DROP TABLE projects");
  }
  EXPECT_EQ(find("/home/u/app").rfind("error: Failed to query project: no such table: projects", 0),
            0u);
}

TEST_F(ProjectLookupTest, ResolvesIdsAndLiteralFolderNames) {
  const std::string uuid = "0123abcd-0000-4000-8000-000000000001";
  add(uuid, "/home/u/app");
  add("p-camel", "/home/u/Camel");
  add("p-abp", "/home/u/abp");
  add("p-slash", "/home/u/trail/");
  add("p-win", "C:\\u\\win");
  add("p-pct", "/home/u/100%");
  add("p-long", "/home/u/" + std::string(60000, 'y'));

  struct Case {
    std::string value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {uuid, uuid},
      {"0123abcd-0000-4000-8000-00000000000f", "none"},  // id shape, no such project
      {"app", uuid},
      {"camel", "p-camel"},
      {"a_p", "none"},
      {"abp", "p-abp"},
      {"%", "none"},
      {"100%", "p-pct"},
      {"", "p-slash"},
      {"win", "none"},
      {"pp", "none"},
      {"u/app", uuid},
      {std::string(50000, 'x'), "none"},  // longer than a LIKE pattern may be
      {std::string(60000, 'y'), "p-long"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.value), c.expected) << c.value;
}

// Several folders that end alike: the same value always names the same
// project, whatever order the rows were written in.
TEST_F(ProjectLookupTest, ResolvePicksTheExactCaseEndThenTheOldest) {
  const struct {
    const char* id;
    const char* folder;
    const char* created;
  } rows[] = {
      {"z-newer", "/b/app", "2026-03-02T00:00:00+00:00"},
      {"a-upper", "/a/App", "2026-01-01T00:00:00+00:00"},
      {"m-older", "/c/app", "2026-03-01T00:00:00+00:00"},
      {"b-newest", "/d/app", "2026-03-03T00:00:00+00:00"},
  };
  for (const auto& row : rows) {
    ConnectionGuard guard = lock_connection(*t.db);
    SQLite::Statement insert(guard.connection(),
                             "INSERT INTO projects (id, name, folder_path, created_at, updated_at) "
                             "VALUES (?, 'n', ?, ?, ?)");
    insert.bind(1, row.id);
    insert.bind(2, row.folder);
    insert.bind(3, row.created);
    insert.bind(4, row.created);
    insert.exec();
  }
  EXPECT_EQ(resolve("app"), "m-older");
  EXPECT_EQ(resolve("App"), "a-upper");
  EXPECT_EQ(resolve("APP"), "a-upper");  // no exact end: the oldest
}

TEST_F(ProjectLookupTest, ResolveReportsDatabaseFailure) {
  ConnectionGuard guard = lock_connection(*t.db);
  guard->exec("DROP TABLE projects");
  EXPECT_THROW(resolve_project_id(guard.connection(), "app"), base::ServiceError);
}

}  // namespace
}  // namespace ormelk::db
