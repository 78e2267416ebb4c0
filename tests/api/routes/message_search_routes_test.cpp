// POST /api/search through the whole router: the role and Write/Edit rules,
// the filters, the limit, the hit objects and the rejected expressions.
#include "api/routes/message_search_routes.hpp"

#include <gtest/gtest.h>

#include "memory_search_server.hpp"

namespace ormelk::api {
namespace message_search_routes_test {

using memory_search_server::MemoryServer;
using nlohmann::json;

// The tests insert rows straight into session_messages, post a JSON body to the search route and
// compare the hits by line_number, which is the sequence number add() returned. In the fixture,
// add() and lines() share one server and one counter, both new for each test, so numbering starts
// at 1 again. Filters are checked as sets of numbers, while ranking and the exact hit object are
// read from the raw reply.
constexpr const char* kPath = "/api/search";

// The defaults describe a plain user message that the query "needle" finds, so a test names just
// the fields it varies. Designated initializers must follow the declaration order of these fields.
// An empty optional is stored as SQL NULL.
struct Message {
  std::string session = "s";
  std::string role = "user";
  std::optional<std::string> preview = "preview";
  std::string text = "needle";
  std::optional<std::string> tool_name{};
  std::optional<std::string> tool_type{};
  bool has_code = false;
};

class MessageSearch : public ::testing::Test {
 protected:
  // Adds the message and gives its sequence number (unique in the test).
  std::int64_t add(const Message& m) {
    // The counter runs across sessions, so a number identifies one message even when hits come
    // from both "s" and "sq".
    const std::int64_t sequence = ++sequence_;
    memory.exec([&](SQLite::Database& c) {
      SQLite::Statement s(c,
                          "INSERT INTO session_messages (session_id, sequence_num, role, "
                          "content_preview, search_content, has_code, tool_name, tool_type, "
                          "byte_offset, byte_length, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                          "?, 10, '2026-01-01T00:00:00+00:00')");
      s.bind(1, m.session);
      s.bind(2, sequence);
      s.bind(3, m.role);
      // bind() with an index and no value binds NULL; the two tool columns below work the same
      // way.
      m.preview ? s.bind(4, *m.preview) : s.bind(4);
      s.bind(5, m.text);
      s.bind(6, m.has_code ? 1 : 0);
      m.tool_name ? s.bind(7, *m.tool_name) : s.bind(7);
      m.tool_type ? s.bind(8, *m.tool_type) : s.bind(8);
      // An offset derived from the sequence number lets LimitAndHitObjects check that both values
      // of a hit come from the same row: message 7 has offset 700.
      s.bind(9, sequence * 100);
      s.exec();
    });
    return sequence;
  }
  // Posts the body, expects status 200 and returns the hits' line numbers in ascending order.
  // Sorting removes the rank order, and since add() hands out rising numbers, expected lists can
  // be written in insertion order. total_count must equal the number of hits returned, so with 120
  // matches and a limit of 100 it is 100.
  std::vector<std::int64_t> lines(const std::string& body) {
    const auto reply = memory.request("POST", kPath, body);
    EXPECT_EQ(reply.status, 200u) << body << reply.body;
    const json parsed = json::parse(reply.body);
    std::vector<std::int64_t> out;
    for (const auto& hit : parsed.at("results")) out.push_back(hit.at("line_number"));
    EXPECT_EQ(parsed.at("total_count"), out.size());
    std::sort(out.begin(), out.end());
    return out;
  }

  MemoryServer memory;
  std::int64_t sequence_ = 0;
};

// Body checks apply without a database as well: a missing query or a fractional limit gives 422.
// The empty answer here has the key "total", not the "total_count" that lines() reads, so the body
// is compared directly.
TEST(MessageSearchRoute, WithoutADatabase) {
  MemoryServer memory(false);
  EXPECT_EQ(memory.request("POST", kPath, R"({"query":"x"})").body, R"({"results":[],"total":0})");
  EXPECT_EQ(memory.request("POST", kPath, R"({"type":"fulltext"})").status, 422u);
  EXPECT_EQ(memory.request("POST", kPath, R"({"query":"x","limit":1.5})").status, 422u);
}

TEST_F(MessageSearch, RolesAndToolFilters) {
  const auto user = add({});
  const auto assistant = add({.role = "assistant", .has_code = true});
  // No case below lists this row: system messages are left out whatever the filter.
  add({.role = "system"});
  // Uses of Write and Edit are left out, but a Read use and the result row of a Write, added next,
  // are found.
  add({.role = "assistant", .tool_name = "Write", .tool_type = "use"});
  add({.role = "assistant", .tool_name = "Edit", .tool_type = "use"});
  const auto read = add({.role = "assistant", .tool_name = "Read", .tool_type = "use"});
  const auto write_result = add({.role = "user", .tool_name = "Write", .tool_type = "result"});
  const auto other_project = add({.session = "sq"});

  using Lines = std::vector<std::int64_t>;
  // Role "tool" selects rows by their tool, whatever their stored role, and "user" and "assistant"
  // then leave those rows out. "User" is not recognised and filters nothing, and neither does
  // has_code false. project_id is compared with the id, not the folder, and an empty one matches
  // no project. The unclosed quote is a rejected search expression, which gives status 200 with no
  // hits.
  const std::pair<std::string, Lines> cases[] = {
      {R"({"query":"needle"})", {user, assistant, read, write_result, other_project}},
      {R"({"query":"needle","role":"tool"})", {read, write_result}},
      {R"({"query":"needle","role":"user"})", {user, other_project}},
      {R"({"query":"needle","role":"assistant"})", {assistant}},
      {R"({"query":"needle","role":"User"})", {user, assistant, read, write_result, other_project}},
      {R"({"query":"needle","has_code":true})", {assistant}},
      {R"({"query":"needle","has_code":false,"type":"x"})",
       {user, assistant, read, write_result, other_project}},
      {R"({"query":"needle","project_id":"q"})", {other_project}},
      {R"({"query":"needle","project_id":"/work/q"})", {}},
      {R"({"query":"needle","project_id":""})", {}},
      {R"({"query":"\"needle"})", {}},
      {R"({"query":"nothing"})", {}},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(lines(body), expected) << body;
}

TEST_F(MessageSearch, LimitAndHitObjects) {
  memory.exec([](SQLite::Database& c) {
    c.exec("UPDATE sessions SET title = 'Session S' WHERE id = 's'");
  });
  // 120 matches exceed the default limit of 100. A limit of -1 lifts it, as a negative LIMIT does
  // in SQLite, and 0 gives no hits.
  for (int i = 0; i < 120; ++i) add({.preview = std::nullopt});
  EXPECT_EQ(lines(R"({"query":"needle"})").size(), 100u);
  EXPECT_EQ(lines(R"({"query":"needle","limit":-1})").size(), 120u);
  EXPECT_EQ(lines(R"({"query":"needle","limit":0})").size(), 0u);

  const auto reply = memory.request("POST", kPath, R"({"query":"needle","limit":1})");
  const json hit = json::parse(reply.body)["results"].at(0);
  const double score = hit["relevance_score"];
  EXPECT_GT(score, 0.0);
  EXPECT_LE(score, 1.0);
  // The score depends on the ranking, so it is checked as a range and then replaced by a fixed
  // value for the text comparison. The line number is taken from the hit because all 120 messages
  // have the same text, so which one comes first is not fixed. dump() sorts the keys. A NULL
  // preview becomes "", while NULL tool fields stay null.
  json expected = hit;
  expected["relevance_score"] = 0.5;
  EXPECT_EQ(
      expected.dump(),
      "{\"byte_length\":10,\"byte_offset\":" + std::to_string(hit["line_number"].get<int>() * 100) +
          ",\"has_code\":false,\"line_number\":" + hit["line_number"].dump() +
          ",\"preview\":\"\",\"relevance_score\":0.5,\"role\":\"user\","
          "\"session_file_path\":\"/transcripts/s.jsonl\",\"session_id\":\"s\","
          "\"session_title\":\"Session S\",\"timestamp\":\"2026-01-01T00:00:00+00:00\","
          "\"tool_name\":null,\"tool_type\":null}");
  // Parsing into json loses the key order, so the raw body shows that "results" comes first.
  EXPECT_EQ(reply.body.find("{\"results\":"), 0u);
}

TEST_F(MessageSearch, RelevanceFollowsTheRank) {
  // Both messages hold the word once; bm25 ranks the shorter text as the better match. A larger
  // |bm25| gives a smaller value: 1 would give 0.5 and 3 would give 0.25.
  add({.text = "needle"});
  add({.text = "needle haystack haystack haystack haystack haystack haystack"});
  const json results =
      json::parse(memory.request("POST", kPath, R"({"query":"needle"})").body)["results"];
  ASSERT_EQ(results.size(), 2u);
  // Best match first, with the smaller relevance value (1 / (1 + |bm25|)).
  EXPECT_LT(results[0]["relevance_score"].get<double>(),
            results[1]["relevance_score"].get<double>());
  // The first add() of a test gets number 1, so this is the short message.
  EXPECT_EQ(results[0]["line_number"], 1);
}

TEST_F(MessageSearch, PrepareFailureAnswers500) {
  // Without the full-text table the statement cannot be prepared. That is a server error with the
  // database's message, unlike a rejected expression, which gives an empty result.
  memory.exec([](SQLite::Database& c) { c.exec("DROP TABLE session_messages_fts"); });
  const auto reply = memory.request("POST", kPath, R"({"query":"needle"})");
  EXPECT_EQ(reply.status, 500u);
  EXPECT_NE(reply.body.find("no such table"), std::string::npos) << reply.body;
}

}  // namespace message_search_routes_test
}  // namespace ormelk::api
