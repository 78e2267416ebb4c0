// GET /api/projects/:id/memory-stats and /memory-tags through the whole
// router.
#include "api/routes/memory_stats_routes.hpp"

#include <gtest/gtest.h>

#include "memory_search_server.hpp"

namespace ormelk::api {
namespace memory_stats_routes_test {

using memory_search_server::MemoryServer;
using nlohmann::json;

// Each test starts its own server, seeds memories through the fixture and compares the replies of
// the two per-project routes with expected JSON. The stats are mostly compared as whole body text,
// which also fixes key order and number format, so an average over no memories must read 0.0. A
// server without a database, an unknown project and a project without memories are expected to
// give the same empty forms.
constexpr const char* kEmptyStats =
    R"({"total_count":0,"by_type":[],"validated_count":0,"avg_confidence":0.0,)"
    R"("sessions_with_memories":0})";

TEST(MemoryStatsRoutes, EmptyAnswers) {
  MemoryServer none(false);
  EXPECT_EQ(none.request("GET", "/api/projects/p/memory-stats").body, kEmptyStats);
  EXPECT_EQ(none.request("GET", "/api/projects/p/memory-tags").body, R"({"tags":[]})");
  MemoryServer memory;
  EXPECT_EQ(memory.request("GET", "/api/projects/nosuch/memory-stats").body, kEmptyStats);
  EXPECT_EQ(memory.request("GET", "/api/projects/p/memory-tags").body, R"({"tags":[]})");
}

TEST(MemoryStatsRoutes, CountsBySession) {
  MemoryServer memory;
  // A second session of p, so that sessions_with_memories (2) differs from both the memory count
  // (3) and 1.
  memory.exec([](SQLite::Database& c) { testing::add_session(c, "s2", "p"); });
  memory.add({.title = "a", .confidence = 0.5});
  memory.add({.title = "b", .state = "low", .confidence = 0.75, .validated = true});
  memory.add({.session = "s2", .title = "c", .confidence = 1.0, .memory_type = "decision"});
  // A removed memory must stay out of the average too: (0.5 + 0.75 + 1.0) / 3 is 0.75, while
  // counting this 0.0 would give 0.5625. The "low" memory above does count.
  memory.add({.title = "gone", .state = "removed", .confidence = 0.0});
  // Its own project_id says p, but its session belongs to q.
  memory.add({.project = "p", .session = "sq", .title = "elsewhere"});
  EXPECT_EQ(memory.request("GET", "/api/projects/p/memory-stats").body,
            R"({"total_count":3,"by_type":[{"memory_type":"fact","count":2},)"
            R"({"memory_type":"decision","count":1}],"validated_count":1,)"
            R"("avg_confidence":0.75,"sessions_with_memories":2})");
  EXPECT_EQ(json::parse(memory.request("GET", "/api/projects/q/memory-stats").body)["total_count"],
            1);
}

TEST(MemoryStatsRoutes, TopTagsTrimmedAndLowerCased) {
  MemoryServer memory;
  // Trimming and lower-casing fold the spellings together, so "Parser", " parser " and "PARSER"
  // are one tag. The blank entry, the number 3 and the text that is not a JSON array must neither
  // fail the request nor appear as tags of their own.
  const char* lists[] = {
      R"(["Parser", "testing"])",
      R"([" parser ", "PARSER"])",
      R"(["Testing", ""])",
      R"(["  Unit Tests "])",
      "parser, testing",
      R"(["parser", 3])",
      "[]",
      "",
  };
  for (const char* tags : lists) {
    const auto id = memory.add({.title = "m"});
    memory.exec([&](SQLite::Database& c) {
      // The text is bound rather than passed to set(), which pastes its argument into the SQL and
      // would need quotes around each value.
      SQLite::Statement s(c, "UPDATE memories SET tags = ? WHERE id = ?");
      s.bind(1, tags);
      s.bind(2, id);
      s.exec();
    });
  }
  // Four uses would put this tag in the list if removed memories were counted.
  const auto gone = memory.add({.title = "gone", .state = "removed"});
  memory.set(gone, "tags = '[\"gone\",\"gone\",\"gone\",\"gone\"]'");
  EXPECT_EQ(memory.request("GET", "/api/projects/p/memory-tags").body,
            R"({"tags":["parser","testing","unit tests"]})");

  MemoryServer many;
  // Thirty different tags, one per memory, exceed the cap of 25 tags in an answer.
  for (int i = 0; i < 30; ++i) {
    const auto id = many.add({.title = "m"});
    many.set(id, "tags = '[\"t" + std::to_string(i) + "\"]'");
  }
  EXPECT_EQ(json::parse(many.request("GET", "/api/projects/p/memory-tags").body)["tags"].size(),
            25u);
}

}  // namespace memory_stats_routes_test
}  // namespace ormelk::api
