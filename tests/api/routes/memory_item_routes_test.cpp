// GET, PATCH and DELETE /api/memories/:id through the whole router.
#include "api/routes/memory_item_routes.hpp"

#include <gtest/gtest.h>

#include "memory_search_server.hpp"

namespace ormelk::api {
namespace memory_item_routes_test {

using memory_search_server::error_body;
using memory_search_server::MemoryServer;
using nlohmann::json;

std::string path(std::int64_t id) { return "/api/memories/" + std::to_string(id); }

// With no database the 404 says "Not found", not the "Memory not found" of a missing row, and bad
// bodies and ids are still refused with 422 and 400.
TEST(MemoryItemRoutes, WithoutADatabaseAndBadIds) {
  MemoryServer memory(false);
  EXPECT_EQ(memory.request("GET", path(1)).body, error_body("Not found"));
  EXPECT_EQ(memory.request("GET", path(1)).status, 404u);
  EXPECT_EQ(memory.request("DELETE", path(1)).status, 404u);
  EXPECT_EQ(memory.request("PATCH", path(1), "{}").body, error_body("Not found"));
  EXPECT_EQ(memory.request("PATCH", path(1), "{\"state\":1}").status, 422u);
  // The second value is all digits but larger than 9223372036854775807, the greatest std::int64_t,
  // so it is refused just as abc is.
  for (const char* bad : {"abc", "99999999999999999999"}) {
    EXPECT_EQ(memory.request("GET", std::string("/api/memories/") + bad).status, 400u) << bad;
  }
}

TEST(MemoryItemRoutes, GetAnswersTheStoredRow) {
  MemoryServer memory;
  const auto id = memory.add({.title = "t",
                              .state = "removed",
                              .confidence = 0.8,
                              .access_count = 2,
                              .memory_type = "decision"});
  memory.set(id, "tags = '[\"auth\",\"api\"]', file_reference = 'f'");
  const auto reply = memory.request("GET", path(id));
  EXPECT_EQ(reply.status, 200u);
  // file_reference was set above but has no key in this answer. tags comes back as one JSON string
  // that holds the stored text, not as an array, and confidence prints as 0.8, the stored double.
  EXPECT_EQ(reply.body,
            "{\"confidence\":0.8,\"content\":\"content\",\"context\":null,"
            "\"extracted_at\":\"2026-01-01T00:00:00+00:00\",\"id\":" +
                std::to_string(id) +
                ",\"is_validated\":false,\"memory_type\":\"decision\",\"project_id\":\"p\","
                "\"session_id\":\"s\",\"state\":\"removed\","
                "\"tags\":\"[\\\"auth\\\",\\\"api\\\"]\",\"title\":\"t\"}");
  EXPECT_EQ(memory.scalar("SELECT access_count FROM memories WHERE id = " + std::to_string(id)), 2);
  // -4 parses as a number, so it is looked up and not found, unlike the 400 for text that is no
  // number.
  for (std::int64_t missing : {id + 1, std::int64_t{-4}}) {
    EXPECT_EQ(memory.request("GET", path(missing)).body, error_body("Memory not found"));
  }
}

TEST(MemoryItemRoutes, PatchSetsOnlyTheGivenColumns) {
  MemoryServer memory;
  const auto id = memory.add({.title = "t", .confidence = 0.5});
  // SQLite joins the columns to text here: a confidence sent as 1 is read back as 1.0, and
  // is_validated as 0 or 1.
  const std::string row =
      "SELECT state || '|' || confidence || '|' || is_validated "
      "FROM memories WHERE id = " +
      std::to_string(id);
  auto stored = [&] {
    return memory.exec([&](SQLite::Database& c) { return db::test::column0(c, row).at(0); });
  };
  const std::string ok = json{{"id", id}}.dump();

  // The cases run in order on one row, so each expected text builds on the one before: confidence
  // 1 keeps high and the validated flag from the case above it. A null or unknown key changes
  // nothing, -2 is stored as given, and an array is read by position as state, confidence,
  // is_validated.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "new|0.5|0"},
      {"{\"state\":null,\"other\":1}", "new|0.5|0"},
      {"{\"is_validated\":true,\"confidence\":0.9,\"state\":\"high\"}", "high|0.9|1"},
      {"{\"confidence\":1}", "high|1.0|1"},
      {"{\"confidence\":-2}", "high|-2.0|1"},
      {"[\"low\",null,false]", "low|-2.0|0"},
      {"{\"state\":\"removed\"}", "removed|-2.0|0"},
      {"{\"state\":\"new\"}", "new|-2.0|0"},
  };
  for (const auto& [patch, after] : cases) {
    const auto reply = memory.request("PATCH", path(id), patch);
    EXPECT_EQ(reply.status, 200u) << patch << reply.body;
    EXPECT_EQ(reply.body, ok) << patch;
    EXPECT_EQ(stored(), after) << patch;
  }
  // Each body pairs a refused state with a valid second field. The whole patch must be dropped, or
  // the check after the loop would find 0.1 or a validated row.
  for (const char* bad :
       {"{\"state\":\"High\",\"confidence\":0.1}", "{\"is_validated\":true,\"state\":\"\"}"}) {
    const auto reply = memory.request("PATCH", path(id), bad);
    EXPECT_EQ(reply.status, 422u) << bad;
    EXPECT_NE(reply.body.find("(allowed: new, low, high, removed)"), std::string::npos)
        << reply.body;
  }
  EXPECT_EQ(stored(), "new|-2.0|0");
  for (const char* refused : {"{\"confidence\":\"0.5\"}", "{\"state\":\"a\",\"state\":\"b\"}"}) {
    EXPECT_EQ(memory.request("PATCH", path(id), refused).status, 422u) << refused;
  }
  const std::string unknown_id = json{{"id", id + 1}}.dump();
  // An empty patch sets no column and is answered with the id even where no row has it; the
  // missing row shows up once there is a column to write.
  EXPECT_EQ(memory.request("PATCH", path(id + 1), "{}").body, unknown_id);
  EXPECT_EQ(memory.request("PATCH", path(id + 1), "{\"state\":\"low\"}").body,
            error_body("Memory not found"));
}

TEST(MemoryItemRoutes, DeleteIsSoftAndRepeatable) {
  MemoryServer memory;
  const auto id = memory.add({.title = "t"});
  memory.embed(id, {1.0F});
  // The second round deletes a row that is already removed and must get the same empty 204 answer.
  for (int i = 0; i < 2; ++i) {
    const auto reply = memory.request("DELETE", path(id));
    EXPECT_EQ(reply.status, 204u);
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_EQ(memory.scalar("SELECT COUNT(*) FROM memories WHERE state = 'removed'"), 1);
  EXPECT_EQ(memory.scalar("SELECT COUNT(*) FROM memory_embeddings"), 1);
  EXPECT_EQ(memory.request("DELETE", path(id + 1)).body, error_body("Memory not found"));
}

}  // namespace memory_item_routes_test
}  // namespace ormelk::api
