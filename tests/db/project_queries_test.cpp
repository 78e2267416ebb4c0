// Reading rules of projects rows and the row counts of the project writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/project_queries.hpp"
#include "test_db.hpp"

namespace ormelk::db {
namespace {

using nlohmann::json;

// Each test gets its own database with the one project `a`. `temp` has to stay declared before
// `guard_`: the guard's initializer reads `temp.db`, and destruction in reverse order ends the
// guard before the database.
class ProjectQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    guard_.connection().exec(
        "INSERT INTO projects (id, name, folder_path, created_at, updated_at) "
        "VALUES ('a', 'A', '/w/a', 'c', 'u')");
  }
  SQLite::Database& c() { return guard_.connection(); }

  test::TempDatabase temp;
  ConnectionGuard guard_ = temp.db->writer->lock();
};

TEST_F(ProjectQueries, RowReadingRules) {
  struct Case {
    std::string assignment;  // applied to row a
    bool readable;
  };
  // SQLite column types only lean towards a type: 'yes', 1.5, 2.5 and the blob x'41' are stored as
  // given. The byte ff cast to TEXT is text that is not valid UTF-8.
  const std::vector<Case> cases = {
      {"auto_sync = 0", true},         {"auto_sync = -3", true},
      {"auto_sync = 'yes'", false},    {"auto_sync = 1.5", false},
      {"longest_streak = 2.5", false}, {"description = NULL, framework = NULL", true},
      {"description = x'41'", false},  {"name = CAST(x'ff' AS TEXT)", false},
      {"created_at = x'41'", false},
  };
  for (const Case& c : cases) {
    // Never committed, so its destructor rolls the update back and the next case starts from the
    // row of SetUp again.
    SQLite::Transaction undo(this->c());
    this->c().exec("UPDATE projects SET " + c.assignment + " WHERE id = 'a'");
    ProjectsPage page = load_projects_page(this->c(), 100, 0);
    // The total still counts a row that cannot be read; only the page's list leaves it out.
    EXPECT_EQ(page.total, 1) << c.assignment;
    EXPECT_EQ(page.projects.size(), c.readable ? 1u : 0u) << c.assignment;
    if (c.readable) {
      EXPECT_EQ(load_project_detail(this->c(), "a"), page.projects.at(0)) << c.assignment;
    } else {
      EXPECT_THROW(load_project_detail(this->c(), "a"), base::ServiceError) << c.assignment;
    }
  }
}

TEST_F(ProjectQueries, DetailValuesAreWrittenUnchanged) {
  c().exec(
      "UPDATE projects SET auto_sync = -3, longest_streak = 9223372036854775807, "
      "repo_url = 'r' WHERE id = 'a'");
  auto detail = load_project_detail(c(), "a");
  ASSERT_TRUE(detail);
  // Any nonzero auto_sync reads as true, here -3. The streak is the largest signed 64-bit integer,
  // which a detour through a double would change.
  EXPECT_EQ(*detail, json::parse(R"({"auto_sync":true,"created_at":"c","description":null,
      "folder_path":"/w/a","framework":null,"id":"a","language":null,
      "longest_streak":9223372036854775807,"name":"A","repo_url":"r","updated_at":"u"})"));
  // `A` is the project's name, and its id in the wrong case; neither finds the row.
  EXPECT_FALSE(load_project_detail(c(), "A"));
}

TEST_F(ProjectQueries, WritesGiveTheirRowCounts) {
  NewProject fresh{"B", "/w/b", "d", std::nullopt, "", std::nullopt};
  EXPECT_EQ(insert_project_row(c(), "b", fresh, "t0"), 1);
  EXPECT_EQ(test::column0(c(), "SELECT language FROM projects WHERE id = 'b'"),
            std::vector<std::string>{""});
  // A folder that has a project inserts nothing.
  EXPECT_EQ(insert_project_row(c(), "c", fresh, "t0"), 0);
  EXPECT_EQ(test::scalar(c(), "SELECT COUNT(*) FROM projects WHERE folder_path = '/w/b'"), 1);
  // A taken id throws, where a taken folder above only gives the count 0.
  EXPECT_THROW(insert_project_row(c(), "b", NewProject{"C", "/w/c"}, "t0"), base::ServiceError);

  // Empty changes still write the row: updated_at becomes t1 while name B and description d stay,
  // hence t1Bd below.
  EXPECT_EQ(update_project_row(c(), "t1", "b", ProjectChanges{}), 1);
  EXPECT_EQ(update_project_row(c(), "t1", "B", ProjectChanges{}), 0);
  EXPECT_EQ(test::column0(c(),
                          "SELECT updated_at || name || description FROM projects "
                          "WHERE id = 'b'"),
            std::vector<std::string>{"t1Bd"});

  EXPECT_EQ(delete_project_row(c(), "b"), 1);
  EXPECT_EQ(delete_project_row(c(), "b"), 0);
  EXPECT_EQ(test::scalar(c(), "SELECT COUNT(*) FROM projects"), 1);
}

}  // namespace
}  // namespace ormelk::db
