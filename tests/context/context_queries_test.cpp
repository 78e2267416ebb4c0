// The context reads and writes on a small fixture database.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "context/context_search.hpp"
#include "context/lifeboat.hpp"
#include "context/project_context.hpp"
#include "context/project_resolution.hpp"
#include "context/session_view.hpp"
#include "support/context_seed.hpp"

namespace ormelk::context {
namespace {

using ormelk::testing::ContextMemory;
using ormelk::testing::ContextSeed;

// Keeps the order of the list, so comparing titles also checks the sorting.
std::vector<std::string> titles(const std::vector<Memory>& list) {
  std::vector<std::string> out;
  for (const Memory& m : list) out.push_back(m.title);
  return out;
}

// An embedder that always fails, as when the model cannot load.
search::QueryEmbedder no_model() {
  // The failure is a returned value, not an exception, and the text to embed is ignored.
  return [](std::string_view) -> embeddings::TextResult<embeddings::EmbeddingVector> {
    return embeddings::TextResult<embeddings::EmbeddingVector>::failure("no model");
  };
}

// The framework builds a new fixture for each test, so rows and access counts do not carry over.
// The p1 sessions have rising dates, s4 being the latest.
class ContextQueries : public ::testing::Test {
 protected:
  ContextSeed seed;
  void SetUp() override {
    seed.session("s1", "2026-01-01T00:00:00+00:00");
    seed.session("s2", "2026-01-02T00:00:00+00:00");
    seed.session("s3", "2026-01-03T00:00:00+00:00");
    seed.session("s4", "2026-01-04T00:00:00+00:00");
    // This session belongs to another project and is newer than the rest, so a query that forgot
    // the project filter would return it first.
    seed.session("q1", "2026-01-05T00:00:00+00:00", "p2");
  }
  db::ProjectMatch web() const { return {"p1", "web", "/work/web"}; }
};

TEST_F(ContextQueries, ProjectResolutionAnswers) {
  // The trailing slash is ignored when matching, and the answer holds the stored path without it.
  EXPECT_EQ(resolve_project_for_request(*seed.db()->writer, "/work/web/"),
            (std::variant<db::ProjectMatch, ErrorAnswer>(web())));
  // An unknown path is returned as an error value with status 404, and its text repeats the
  // request path, slash included.
  EXPECT_EQ(resolve_project_for_request(*seed.db()->writer, "/elsewhere/"),
            (std::variant<db::ProjectMatch, ErrorAnswer>(
                ErrorAnswer{404, "No project found for path: /elsewhere/"})));
}

TEST_F(ContextQueries, ProjectContextTakesFiveBestPerKindAndCountsAccess) {
  for (int i = 0; i < 7; ++i) {
    // Confidence rises from 0.0 for D0 to 0.6 for D6, so a limit of five drops D0 and D1.
    seed.memory({.type = "decision", .title = "D" + std::to_string(i), .confidence = 0.1 * i});
  }
  seed.memory({.type = "task", .title = "T-old", .confidence = 0.5});
  // Confidence ties at 0.5. This row is inserted second but has the later extraction time, and it
  // is expected first.
  seed.memory({.type = "task",
               .title = "T-new",
               .confidence = 0.5,
               .extracted_at = "2026-02-01T00:00:00+00:00"});
  seed.memory({.type = "fact", .title = "gone", .state = "removed"});
  seed.memory({.session = "q1", .type = "fact", .title = "other project", .project = "p2"});

  ProjectDigest digest = gather_project_context(*seed.db(), "p1");
  // Index 0 holds decisions and index 4 tasks, each with the highest confidence first.
  EXPECT_EQ(titles(digest.by_type[0]), (std::vector<std::string>{"D6", "D5", "D4", "D3", "D2"}));
  EXPECT_EQ(titles(digest.by_type[4]), (std::vector<std::string>{"T-new", "T-old"}));
  EXPECT_TRUE(digest.by_type[1].empty());
  // The total counts the returned rows, 5 decisions and 2 tasks, not all that are stored.
  EXPECT_EQ(digest.total(), 7U);
  // Only returned memories count as accessed, so D0, D1, the removed row and the other project's
  // row are absent. Sorting by id lists them in insertion order, unlike the digest.
  EXPECT_EQ(seed.column("SELECT title FROM memories WHERE access_count = 1 ORDER BY id"),
            (std::vector<std::string>{"D2", "D3", "D4", "D5", "D6", "T-old", "T-new"}));
  EXPECT_EQ(seed.column("SELECT count(*) FROM memories WHERE access_count = 1 AND "
                        "last_accessed_at IS NOT NULL"),
            std::vector<std::string>{"7"});

  // An unknown project gives an empty digest instead of an error.
  ProjectDigest none = gather_project_context(*seed.db(), "p-missing");
  EXPECT_EQ(none.total(), 0U);
}

TEST_F(ContextQueries, RecentSessionsAndTheirMemories) {
  seed.memory({.session = "s1", .title = "oldest session"});
  seed.memory({.session = "s2", .title = "s2 early", .extracted_at = "2026-01-02T00:00:00+00:00"});
  // Extracted later than the memory of s4 although its session is older, which separates the two
  // sort orders checked below.
  seed.memory({.session = "s3", .title = "s3 late", .extracted_at = "2026-01-09T00:00:00+00:00"});
  seed.memory({.session = "s3", .title = "s3 removed", .state = "removed"});
  seed.memory({.session = "s4", .title = "s4 mid", .extracted_at = "2026-01-05T00:00:00+00:00"});

  auto ids = recent_session_ids(*seed.db()->writer, "p1", 3);
  EXPECT_EQ(ids, (std::vector<std::string>{"s4", "s3", "s2"}));
  // Memories are ordered by extraction time across all the sessions, not grouped in the order of
  // the ids. The removed one is left out.
  EXPECT_EQ(titles(memories_of_sessions(*seed.db(), ids, 10)),
            (std::vector<std::string>{"s3 late", "s4 mid", "s2 early"}));
  // The limit applies to the combined list, not to each session, so 2 leaves out "s2 early".
  EXPECT_EQ(titles(memories_of_sessions(*seed.db(), ids, 2)),
            (std::vector<std::string>{"s3 late", "s4 mid"}));
  EXPECT_TRUE(recent_session_ids(*seed.db()->writer, "p1", 0).empty());
  // A count beyond what SQL takes reads every session.
  EXPECT_EQ(recent_session_ids(*seed.db()->writer, "p1", UINT64_MAX).size(), 4U);
  // Reading records no access.
  EXPECT_EQ(seed.column("SELECT sum(access_count) FROM memories"), std::vector<std::string>{"0"});
}

TEST_F(ContextQueries, SearchBrowsesFiltersByTagsAndFallsBackToFullText) {
  seed.memory({.type = "decision",
               .title = "Use JWT auth",
               .tags = R"(["api","auth"])",
               .confidence = 0.9});
  seed.memory(
      {.type = "fact", .title = "Auth tokens live 1h", .tags = R"(["api"])", .confidence = 0.7});
  // The tag differs from "api" only in case. It must not match, because tag filters compare
  // exactly.
  seed.memory({.type = "preference", .title = "Tabs", .tags = R"(["API"])", .confidence = 0.8});
  seed.memory({.type = "fact", .title = "auth removed", .state = "removed"});

  auto run = [&](ContextQuery query) {
    // The embedder passed here always fails, so each query with real search text has to take the
    // full-text path.
    return titles(search_project_memories(*seed.db(), "p1", query, "test", no_model()));
  };
  // White space only browses, best confidence first.
  EXPECT_EQ(run({" \t", std::nullopt, std::nullopt, 10}),
            (std::vector<std::string>{"Use JWT auth", "Tabs", "Auth tokens live 1h"}));
  EXPECT_EQ(run({"", std::nullopt, std::vector<std::string>{"api"}, 10}),
            (std::vector<std::string>{"Use JWT auth", "Auth tokens live 1h"}));
  // A memory must carry all the tags asked for. The repeated "api" counts once; otherwise a memory
  // with two tags could not satisfy a list of three.
  EXPECT_EQ(run({"", std::nullopt, std::vector<std::string>{"api", "auth", "api"}, 10}),
            std::vector<std::string>{"Use JWT auth"});
  // An empty tag list filters nothing, so the limit of 1 leaves the memory with the best
  // confidence.
  EXPECT_EQ(run({"", std::nullopt, std::vector<std::string>{}, 1}),
            std::vector<std::string>{"Use JWT auth"});
  // BUG is read as Fact; a list of unknown kinds filters nothing.
  EXPECT_EQ(run({"", std::vector<std::string>{"BUG"}, std::nullopt, 10}),
            std::vector<std::string>{"Auth tokens live 1h"});
  EXPECT_EQ(run({"", std::vector<std::string>{"bugs"}, std::nullopt, 10}).size(), 3U);
  // Without a model the search text goes to full-text search.
  EXPECT_EQ(run({"auth", std::nullopt, std::nullopt, 10}).size(), 2U);
  // The type filter also applies to full-text results, cutting the two matches to the one
  // decision.
  EXPECT_EQ(run({"auth", std::vector<std::string>{"decision"}, std::nullopt, 10}),
            std::vector<std::string>{"Use JWT auth"});

  const auto before = seed.access_counts();
  // A limit of 0 returns nothing and must not record an access, so the counts are compared before
  // and after.
  EXPECT_TRUE(run({"", std::nullopt, std::nullopt, 0}).empty());
  EXPECT_EQ(seed.access_counts(), before);
  run({"", std::nullopt, std::vector<std::string>{"auth"}, 10});
  run({"", std::nullopt, std::vector<std::string>{"auth"}, 10});
  // Earlier queries already raised this count, so the check is relative: the saved value plus one
  // for each of the two runs above. The first saved entry belongs to this memory, and substr(2)
  // drops the two characters before its number.
  EXPECT_EQ(seed.column("SELECT access_count FROM memories WHERE title = 'Use JWT auth'"),
            std::vector<std::string>{std::to_string(std::stoi(before[0].substr(2)) + 2)});
}

TEST_F(ContextQueries, SessionContextRowIsCreatedOnceAndKeepsItsProject) {
  SessionContext first = get_or_create_session_context(*seed.db()->writer, "new-session", "p1");
  EXPECT_EQ(first.source, "startup");
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_FALSE(first.active_task);
  // The row already exists, so the other project id is ignored. Full equality also shows that
  // reading does not move updated_at.
  SessionContext again = get_or_create_session_context(*seed.db()->writer, "new-session", "p2");
  EXPECT_EQ(again, first);

  // The stored JSON is valid but not a list of strings: one value holds numbers and the other is
  // an object.
  seed.exec(
      "UPDATE session_context SET recent_decisions = '[1,2]', open_questions = '{\"a\":1}', "
      "active_task = 'x' WHERE session_id = 'new-session'");
  // Lists of the wrong shape are read as empty instead of failing, and the remaining columns are
  // still read.
  SessionContext odd = get_or_create_session_context(*seed.db()->writer, "new-session", "p1");
  EXPECT_TRUE(odd.recent_decisions.empty());
  EXPECT_TRUE(odd.open_questions.empty());
  EXPECT_EQ(odd.active_task, "x");
}

TEST_F(ContextQueries, SessionViewListsAndTouchesAllThreeLists) {
  // These eight share the state "high" and feed two lists at once: the persistent one, and the
  // recent one through session s2.
  for (int i = 0; i < 8; ++i) {
    seed.memory({.session = "s2",
                 .title = "high" + std::to_string(i),
                 .confidence = 0.9 - i * 0.01,
                 .state = "high"});
  }
  seed.session("me", "2026-01-06T00:00:00+00:00");
  seed.memory({.session = "me", .title = "mine"});
  seed.memory({.session = "s3", .title = "from s3"});
  // Four other rows: only the three most recently updated feed the list.
  for (const char* other : {"s1", "s2", "s3", "s4"}) {
    get_or_create_session_context(*seed.db()->writer, other, "p1");
  }
  // Backdating makes s3 the least recently updated of the four rows, so its memory drops out of
  // the recent list.
  seed.exec(
      "UPDATE session_context SET updated_at = '2000-01-01T00:00:00+00:00' "
      "WHERE session_id = 's3'");

  // No context row exists for "me" yet. The call creates it, as the last check shows.
  SessionContextView view = gather_session_context(*seed.db(), "me", web());
  EXPECT_EQ(titles(view.session_memories), std::vector<std::string>{"mine"});
  EXPECT_EQ(view.persistent_memories.size(), 8U);
  EXPECT_EQ(view.recent_memories.size(), 8U);  // the high ones of s2; s3 is the fourth row
  // Nine are touched: the eight high ones and "mine". The memory of s3 was not listed, so its
  // count stays 0.
  EXPECT_EQ(seed.column("SELECT count(*) FROM memories WHERE access_count > 0"),
            std::vector<std::string>{"9"});
  EXPECT_EQ(seed.column("SELECT access_count FROM memories WHERE title = 'high0'"),
            std::vector<std::string>{"1"});  // listed twice, counted once
  EXPECT_EQ(seed.column("SELECT project_id FROM session_context WHERE session_id = 'me'"),
            std::vector<std::string>{"p1"});
}

TEST_F(ContextQueries, SessionViewNamesTheFailedFetchOnce) {
  try {
    // The project has no row, so the foreign key rejects the new context row. The message keeps
    // the inner step but has the outer prefix once.
    gather_session_context(*seed.db(), "orphan", db::ProjectMatch{"gone", "gone", "/gone"});
    FAIL() << "no throw";
  } catch (const base::ServiceError& e) {
    EXPECT_EQ(e.detail(),
              "Failed to get session context: Failed to create session context: FOREIGN KEY "
              "constraint failed");
  }
  // Without the table the lookup itself fails, before any creation, so the middle part of the
  // message disappears.
  seed.exec("DROP TABLE session_context");
  try {
    gather_session_context(*seed.db(), "orphan", web());
    FAIL() << "no throw";
  } catch (const base::ServiceError& e) {
    EXPECT_EQ(e.detail(), "Failed to get session context: no such table: session_context");
  }
}

TEST_F(ContextQueries, LifeboatUpdatesOnlyAnExistingRow) {
  // An unknown session gives nullopt, and no row is created for it.
  EXPECT_EQ(save_lifeboat(*seed.db(), "none", std::string("x")), std::nullopt);
  EXPECT_TRUE(seed.column("SELECT session_id FROM session_context").empty());

  get_or_create_session_context(*seed.db()->writer, "s1", "p1");
  // An old timestamp makes the later change visible without waiting for the clock to advance.
  seed.exec("UPDATE session_context SET updated_at = '2000-01-01T00:00:00+00:00'");
  // With no text given, the answer is a fixed confirmation; with text, it is that text.
  EXPECT_EQ(save_lifeboat(*seed.db(), "s1", std::nullopt), "Session context saved");
  // An empty string counts as given text: it is stored and returned as it is, without the
  // confirmation.
  EXPECT_EQ(save_lifeboat(*seed.db(), "s1", std::string("")), "");
  EXPECT_EQ(seed.column("SELECT resume_context FROM session_context"),
            std::vector<std::string>{""});
  EXPECT_NE(seed.column("SELECT updated_at FROM session_context")[0], "2000-01-01T00:00:00+00:00");

  seed.exec("DROP TABLE session_context");
  try {
    save_lifeboat(*seed.db(), "s1", std::nullopt);
    FAIL() << "no throw";
  } catch (const base::ServiceError& e) {
    // Here the error carries a database prefix, which the session view's error for the same
    // missing table does not have.
    EXPECT_EQ(e.detail(),
              "Database error: Failed to get session context: no such table: session_context");
  }
}

}  // namespace
}  // namespace ormelk::context
