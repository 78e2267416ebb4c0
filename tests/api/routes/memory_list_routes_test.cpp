// GET /api/memories through the whole router: each filter, the sort, the
// page window and the tag rule, the list item's shape, and the answers
// without a database.
#include "api/routes/memory_list_routes.hpp"

#include <gtest/gtest.h>

#include "memory_search_server.hpp"

namespace ormelk::api {
namespace memory_list_routes_test {

using memory_search_server::ids_in;
using memory_search_server::MemoryServer;
using nlohmann::json;
using Ids = std::vector<std::int64_t>;

std::string list(const std::string& query = "") {
  return "/api/memories" + (query.empty() ? "" : "?" + query);
}

TEST(MemoryListRoute, WithoutADatabaseAndRefusedQueries) {
  MemoryServer memory(false);
  // The answer without a database carries a total, which the one checked in StoredValuesUnchanged
  // does not.
  EXPECT_EQ(memory.request("GET", list("limit=5")).body, R"({"memories":[],"total":0})");
  // is_validated takes the words true and false, so 1 is refused, as are an empty number and a key
  // given twice.
  for (const char* bad :
       {"limit=ten", "is_validated=1", "min_confidence=high", "limit=", "state=new&state=low"}) {
    EXPECT_EQ(memory.request("GET", list(bad)).status, 400u) << bad;
  }
}

class MemoryList : public ::testing::Test {
 protected:
  // Newest first, the dates give b, a, t, d, an order unlike the one by confidence, so a sort by
  // the wrong column shows.
  void SetUp() override {
    // Confidence order: d (0.9), a (0.8), t (0.7), b (0.5); q's memory apart.
    a = memory.add({.title = "a", .confidence = 0.8, .extracted_at = "2026-01-03T00:00:00+00:00"});
    b = memory.add({.title = "b",
                    .state = "high",
                    .confidence = 0.5,
                    .extracted_at = "2026-01-04T00:00:00+00:00",
                    .validated = true});
    d = memory.add({.title = "d",
                    .confidence = 0.9,
                    .extracted_at = "2026-01-01T00:00:00+00:00",
                    .memory_type = "decision"});
    t = memory.add({.title = "t",
                    .confidence = 0.7,
                    .extracted_at = "2026-01-02T00:00:00+00:00",
                    .memory_type = "task"});
    // This removed row has the highest confidence and would lead the list if it were let through.
    memory.add({.title = "gone", .state = "removed", .confidence = 1.0});
    other = memory.add({.project = "q", .title = "o", .confidence = 0.1});
  }
  Ids ids(const std::string& query) {
    const auto reply = memory.request("GET", list(query));
    EXPECT_EQ(reply.status, 200u) << query << " " << reply.body;
    return ids_in(reply.body);
  }

  MemoryServer memory;
  std::int64_t a = 0, b = 0, d = 0, t = 0, other = 0;
};

TEST_F(MemoryList, FiltersAndSort) {
  // Project names match in either letter case but memory types exactly, and unknown keys such as
  // page are ignored. memory_types replaces memory_type, even when it is only a comma and so
  // filters nothing. An unknown sort_by or sort_order, ASC included, falls back to confidence from
  // high to low. limit=-1 means no limit: with offset=3 the rows d, a and t are skipped and b and
  // other remain.
  const std::pair<std::string, Ids> cases[] = {
      {"", {d, a, t, b, other}},
      {"project_id=p", {d, a, t, b}},
      {"project_id=P&include_hidden=true&page=3", {d, a, t, b}},
      {"project_id=nosuch", {}},
      {"session_id=sq", {other}},
      {"memory_type=task", {t}},
      {"memory_type=Task", {}},
      {"memory_types=task,%20decision", {d, t}},
      {"memory_types=,&memory_type=task", {d, a, t, b, other}},
      {"memory_type=fact&memory_types=task", {t}},
      {"state=high", {b}},
      {"state=removed", {}},
      {"min_confidence=0.75", {d, a}},
      {"is_validated=true", {b}},
      {"is_validated=false", {d, a, t, b, other}},
      {"sort_order=asc&project_id=p", {b, t, a, d}},
      {"sort_order=ASC&project_id=p", {d, a, t, b}},
      {"sort_by=extracted_at&project_id=p", {b, a, t, d}},
      {"sort_by=extracted_at&sort_order=asc&project_id=p", {d, t, a, b}},
      {"sort_by=title&project_id=p", {d, a, t, b}},
      {"limit=2&offset=1", {a, t}},
      {"limit=0", {}},
      {"limit=-1&offset=3", {b, other}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(ids(query), expected) << query;
}

TEST_F(MemoryList, TagFilter) {
  // Wanted tags must all be present and match in either letter case, so auth with api finds a and
  // d. t is not found for auth although it holds that tag, since its array also has a number in
  // it.
  memory.set(a, "tags = '[\"api\",\"AUTH\",\"x\"]'");
  memory.set(b, "tags = '[\"auth\"]'");
  memory.set(t, "tags = '[\"auth\", 3]'");
  memory.set(d, "tags = '[\"Auth\",\"api\"]'");
  // tags replaces tag when both are given. The page window counts matching rows only: limit=1 with
  // offset=1 skips d and answers a. A negative offset counts as 0.
  const std::pair<std::string, Ids> cases[] = {
      {"tags=Auth,%20API", {d, a}},
      {"tag=auth,api", {d, a}},
      {"tags=auth&tag=x", {d, a, b}},
      {"tags=auth,api&limit=1", {d}},
      {"tags=auth,api&limit=1&offset=1", {a}},
      {"tags=auth&offset=-5", {d, a, b}},
      {"tags=,&project_id=p", {d, a, t, b}},
      {"tags=nope", {}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(ids(query), expected) << query;
}

TEST(MemoryListTags, AMatchFarDownTheListIsFound) {
  MemoryServer memory;
  std::int64_t last = 0;
  memory.exec([&](SQLite::Database& c) {
    for (int i = 0; i < 60; ++i) {
      // Confidence falls from 0.90 to 0.31, so the last row added is also the last in the default
      // order.
      last = testing::add_memory(
          c, {.project = "p", .session = "s", .title = "m", .confidence = 0.9 - i * 0.01});
    }
  });
  memory.set(last, "tags = '[\"deep\"]'");  // row 60 of the sorted list, past 5 × limit
  EXPECT_EQ(ids_in(memory.request("GET", list("tags=deep&limit=10")).body), Ids{last});
}

TEST(MemoryListItem, StoredValuesUnchanged) {
  MemoryServer memory;
  const auto id = memory.add({.title = "t", .confidence = 0.7, .memory_type = "task"});
  // is_validated = 2 is answered as true, the integer confidence 1 set below as 1.0, and tags
  // keeps the space after its comma because the stored text is passed on as it is. file_reference
  // has no key in a list item.
  memory.set(id, "tags = '[\"a\", \"b\"]', file_reference = 'f', is_validated = 2");
  const auto one = memory.add({.title = "u", .confidence = 0.0});
  memory.set(one, "confidence = 1");
  const auto reply = memory.request("GET", list());
  EXPECT_EQ(reply.body,
            "{\"memories\":[{\"confidence\":1.0,\"content\":\"content\",\"context\":null,"
            "\"extracted_at\":\"2026-01-01T00:00:00+00:00\",\"id\":" +
                std::to_string(one) +
                ",\"is_validated\":false,\"memory_type\":\"fact\",\"project_id\":\"p\","
                "\"session_id\":\"s\",\"state\":\"new\",\"tags\":\"[]\",\"title\":\"u\"},"
                "{\"confidence\":0.7,\"content\":\"content\",\"context\":null,"
                "\"extracted_at\":\"2026-01-01T00:00:00+00:00\",\"id\":" +
                std::to_string(id) +
                ",\"is_validated\":true,\"memory_type\":\"task\",\"project_id\":\"p\","
                "\"session_id\":\"s\",\"state\":\"new\",\"tags\":\"[\\\"a\\\", \\\"b\\\"]\","
                "\"title\":\"t\"}]}");
}

}  // namespace memory_list_routes_test
}  // namespace ormelk::api
