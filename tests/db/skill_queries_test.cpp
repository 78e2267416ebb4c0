// The read side of skills (pages with their linked sessions, the three
// counts) and the delete with its cascades.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/skill_queries.hpp"
#include "support/memory_fixture.hpp"
#include "test_db.hpp"

namespace ormelk::db {
namespace skill_queries_test {

using ormelk::testing::add_project;
using ormelk::testing::add_session;

// Exercises the skill queries against a real database in a temporary folder. SetUp stores two
// projects and five sessions of project "p", and the tests add skills and session links through
// the row functions, then read them back as pages or counts. One guard holds the writer connection
// for the whole test, so inserts, queries and deletes run on the same connection. page() turns a
// result into short strings, which lets one comparison check the order, the linked sessions and
// the null titles together.
class SkillQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    add_project(c(), "p");
    add_project(c(), "q");
    for (const char* s : {"s1", "s2", "s3", "s4", "s5"}) add_session(c(), s, "p");
    // s3 is left without a title, so the pages also cover a session whose title is null.
    c().exec("UPDATE sessions SET title = 'Title ' || id WHERE id != 's3'");
  }
  SQLite::Database& c() { return guard_.connection(); }

  // The defaults give a readable two-step skill in "p"; the returned row id is what link() and the
  // delete need.
  std::int64_t skill(const std::string& name, const std::string& session, double confidence,
                     const std::string& extracted_at, const std::string& project = "p",
                     const std::string& steps = "[\"a\",\"b\"]") {
    return insert_skill_row(c(),
                            NewSkill{project, session, name, "d", steps, confidence, extracted_at});
  }
  void link(std::int64_t id, const std::string& session) {
    link_skill_session_row(c(), id, session);
  }

  // "name:frequency:session ids" of each item of the page.
  std::vector<std::string> page(const std::optional<std::string>& sort_by, std::int64_t limit = 20,
                                std::int64_t offset = 0, std::int64_t* total = nullptr) {
    const SkillsPage got = query_project_skills(c(), "p", sort_by, limit, offset);
    if (total) *total = got.total;
    std::vector<std::string> out;
    for (const auto& item : got.skills) {
      // The number is how many sessions the item lists, not the sort key: "two" has key 2 (itself
      // plus one link) but prints 1, because its link repeats its own session.
      std::string line = item.name + ":" + std::to_string(item.sessions.size()) + ":";
      for (const auto& s : item.sessions) line += s.id + (s.title ? "" : "(null)") + ",";
      out.push_back(line);
    }
    return out;
  }

  test::TempDatabase temp;
  // Declared after `temp` because it is initialised from it; members are destroyed in reverse, so
  // the lock is released before the database goes.
  ConnectionGuard guard_ = temp.db->writer->lock();
};

TEST_F(SkillQueries, PagesInEachOrderWithTheirSessions) {
  // Frequency keys (1 + link rows): five 5, four 4, three 3, two 2, one 1.
  const auto five = skill("five", "s1", 0.5, "2026-01-01T00:00:01+00:00");
  for (const char* s : {"s1", "s2", "s3", "s4"}) link(five, s);
  const auto four = skill("four", "s2", 0.9, "2026-01-01T00:00:02+00:00");
  for (const char* s : {"s2", "s1", "s3"}) link(four, s);
  const auto three = skill("three", "s1", 0.7, "2026-01-01T00:00:03+00:00");
  for (const char* s : {"s4", "s5"}) link(three, s);  // own session not linked
  // Dated later than "one" although inserted before it, so ordering by date and ordering by row id
  // give different pages.
  const auto two = skill("two", "s3", 0.1, "2026-01-01T00:00:05+00:00");
  link(two, "s3");
  skill("one", "s5", 0.3, "2026-01-01T00:00:04+00:00");
  // Has the latest date and the highest confidence, so it would come first in those orders if
  // another project's skills got in.
  skill("foreign", "s1", 1.0, "2026-01-01T00:00:09+00:00", "q");

  EXPECT_EQ(page("frequency"),
            (std::vector<std::string>{"five:4:s1,s2,s3(null),s4,", "four:3:s2,s1,s3(null),",
                                      "three:3:s1,s4,s5,", "two:1:s3(null),", "one:1:s5,"}));
  const std::vector<std::string> newest{"two:1:s3(null),", "one:1:s5,", "three:3:s1,s4,s5,",
                                        "four:3:s2,s1,s3(null),", "five:4:s1,s2,s3(null),s4,"};
  // An absent order and the unknown "Frequency" both fall back to newest first; the names are
  // matched with their case.
  for (const auto& sort : {std::optional<std::string>(), std::optional<std::string>("date_newest"),
                           std::optional<std::string>("Frequency")}) {
    EXPECT_EQ(page(sort), newest) << sort.value_or("absent");
  }
  EXPECT_EQ(page("date_oldest").front(), "five:4:s1,s2,s3(null),s4,");
  EXPECT_EQ(page("confidence").front(), "four:3:s2,s1,s3(null),");

  std::int64_t total = -1;
  // A limit of 0 returns no items, yet the total still counts the five skills of the project.
  EXPECT_TRUE(page(std::nullopt, 0, 0, &total).empty());
  EXPECT_EQ(total, 5);
  // A negative limit means no limit: skipping 3 of 5 leaves 2. A negative offset, next, acts as 0.
  EXPECT_EQ(page(std::nullopt, -1, 3).size(), 2u);
  EXPECT_EQ(page(std::nullopt, 2, -5), page(std::nullopt, 2, 0));
  EXPECT_TRUE(page(std::nullopt, 20, 5, &total).empty());
  EXPECT_EQ(total, 5);
}

TEST_F(SkillQueries, ItemsReadTheStoredTexts) {
  // Steps that are not exactly a JSON array of strings read as an empty list, while blanks around
  // a good array do no harm. The dates t1 to t6 sort as text, so date_oldest returns the rows in
  // insertion order and the indexes below can be relied on.
  skill("empty", "s1", 0.5, "t1", "p", "[]");
  skill("numbers", "s1", 0.5, "t2", "p", "[1,2]");
  skill("garbage", "s1", 0.5, "t3", "p", "not json");
  skill("trailing", "s1", 0.5, "t4", "p", "[\"a\"] x");
  skill("fine", "s1", 0.5, "t5", "p", " [\"a\",\"b\"] ");
  // Written as plain SQL because skill() takes a double and could not store a word as the
  // confidence.
  c().exec(
      "INSERT INTO skills (project_id, session_id, name, description, steps, confidence, "
      "extracted_at) VALUES ('p', 's1', 'bad', 'd', '[]', 'high', 't6')");
  const SkillsPage got = query_project_skills(c(), "p", "date_oldest", 20, 0);
  // The total counts rows, so it includes the one that the page leaves out: 6 against 5 items.
  EXPECT_EQ(got.total, 6);
  ASSERT_EQ(got.skills.size(), 5u);  // the unreadable confidence is left out
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(got.skills[i].steps.empty()) << i;
  EXPECT_EQ(got.skills[4].steps, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.skills[4].sessions.at(0).title, "Title s1");
}

TEST_F(SkillQueries, CountsAndDeletes) {
  EXPECT_EQ(count_project_skills(c(), "p").total_skills, 0);
  const auto a1 = skill("a", "s1", 0.5, "t");
  skill("a", "s2", 0.5, "t");
  skill("A", "s2", 0.5, "t");
  link(a1, "s3");  // links do not count as sessions with skills
  const SkillStats stats = count_project_skills(c(), "p");
  EXPECT_EQ(stats.total_skills, 3);
  EXPECT_EQ(stats.unique_skills, 2);  // "a" and "A" differ
  // The skills belong to s1, s2 and s2, which makes two sessions; s3 is merely linked.
  EXPECT_EQ(stats.sessions_with_skills, 2);
  EXPECT_EQ(count_project_skills(c(), "nobody").total_skills, 0);

  // Gives the cascade an embedding to remove; the link to s3 above is the one row in
  // skill_sessions.
  c().exec("INSERT INTO skill_embeddings (skill_id, embedding) VALUES (" + std::to_string(a1) +
           ", x'00')");
  EXPECT_EQ(delete_skill_row(c(), a1), 1);
  EXPECT_EQ(test::scalar(c(), "SELECT COUNT(*) FROM skill_sessions"), 0);
  EXPECT_EQ(test::scalar(c(), "SELECT COUNT(*) FROM skill_embeddings"), 0);
  EXPECT_TRUE(test::fts_intact(c(), "skills_fts"));
  // The result is the number of rows deleted, so a repeated delete and an id that was never stored
  // both give 0.
  EXPECT_EQ(delete_skill_row(c(), a1), 0);
  EXPECT_EQ(delete_skill_row(c(), -4), 0);
}

}  // namespace skill_queries_test
}  // namespace ormelk::db
