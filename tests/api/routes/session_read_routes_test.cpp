// The read routes of one session besides its messages: in-session search and
// markers over the database, and what the in-memory store answers instead.
#include <gtest/gtest.h>

#include "api/routes/session_db_fixture.hpp"

namespace ormelk::api {
namespace {

using nlohmann::json;
using routes_test::kOther;
using routes_test::kSession;
using routes_test::SessionDbRoutes;
using testing::SessionHarness;

// Checks searching inside one session and its markers, first with a database and then with the
// in-memory store. The database tests insert their own rows with sql, so ranking, order and ids
// are known before the routes are called. The last test builds a separate harness in ephemeral
// mode and pins the fixed answers given there, some of which differ in shape or wording from the
// database ones.
TEST_F(SessionDbRoutes, SearchRanksAndToleratesBadExpressions) {
  // Row 900 is short and repeats the word, while row 901 has it once among many others, so 900
  // must rank first. Only the message table is written, so the search finds these rows only if the
  // insert also reaches the full-text index.
  sql("INSERT INTO session_messages (session_id, sequence_num, role, content_preview, "
      "search_content, timestamp) VALUES ('" +
      kSession +
      "', 900, 'user', 'p1', "
      "'zebra zebra zebra giraffe', 't1'), ('" +
      kSession +
      "', 901, 'user', NULL, "
      "'zebra and many other words that dilute the match for ranking', 't2')");
  auto reply = h.call("GET", "/api/sessions/" + kSession + "/search?q=zebra");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  json results = reply.json()["results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["message_seq"], 900);
  // The snippet is the stored preview and not the matched text, so a row without a preview answers
  // null.
  EXPECT_EQ(results[0]["snippet"], "p1");
  EXPECT_TRUE(results[1]["snippet"].is_null());
  // A lower score means a better match, as with SQLite's bm25 ranking.
  EXPECT_LT(results[0]["score"].get<double>(), results[1]["score"].get<double>());
  EXPECT_EQ(reply.body.find("\"total\""), std::string::npos);
  EXPECT_EQ(reply.body.rfind("{\"results\":[{\"message_seq\":", 0), 0u);

  EXPECT_EQ(h.call("GET", "/api/sessions/" + kSession + "/search?q=zebra&limit=1")
                .json()["results"]
                .size(),
            1u);
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kSession + "/search?q=zebra&limit=0").body,
            R"({"results":[]})");
  // Both matching rows belong to kSession, so the same word finds nothing in the other session.
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kOther + "/search?q=zebra").body, R"({"results":[]})");
  // Decoded, these are a lone opening quote, a bare operator and an operator without its right
  // side. The full-text parser rejects such expressions, and the route answers an empty result
  // instead of an error.
  for (const char* q : {"%22unbalanced", "AND", "zebra%20NOT"}) {
    auto bad = h.call("GET", "/api/sessions/" + kSession + "/search?q=" + std::string(q));
    EXPECT_EQ(bad.status, 200u) << q;
    EXPECT_EQ(bad.body, R"({"results":[]})") << q;
  }
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kSession + "/search").status, 400u);
}

TEST_F(SessionDbRoutes, MarkersListAndDelete) {
  // Event 5 is inserted before event 2, so the list can start with 2 only if it is sorted by
  // event_index.
  sql("INSERT INTO session_markers (session_id, event_index, marker_type, label, description, "
      "created_at) VALUES ('" +
      kSession + "', 5, 'ship', 'L5', NULL, 'c5'), ('" + kSession +
      "', 2, 'bug', 'L2', 'd2', 'c2')");
  auto list = h.call("GET", "/api/sessions/" + kSession + "/markers");
  ASSERT_EQ(list.status, 200u) << list.body;
  json markers = list.json()["markers"];
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0]["event_index"], 2);
  EXPECT_TRUE(markers[1]["description"].is_null());
  EXPECT_EQ(list.body.rfind("{\"markers\":[{\"created_at\":", 0), 0u);
  EXPECT_EQ(h.call("GET", "/api/sessions/nope/markers").body, R"({"markers":[]})");

  const std::string id = std::to_string(markers[0]["id"].get<std::int64_t>());
  EXPECT_EQ(h.call("DELETE", "/api/markers/" + id).status, 204u);
  EXPECT_EQ(h.call("DELETE", "/api/markers/" + id).body, R"({"error":"Marker not found"})");
  // A negative id is a valid number that matches no marker, hence 404; text that is no number
  // fails earlier with 400.
  EXPECT_EQ(h.call("DELETE", "/api/markers/-1").status, 404u);
  EXPECT_EQ(h.call("DELETE", "/api/markers/abc").status, 400u);

  // This value is one above the unsigned 32-bit maximum of 4294967295. SQLite stores it, but
  // reading it back fails, and one such row fails the whole list.
  sql("UPDATE session_markers SET event_index = 4294967296");
  auto out_of_range = h.call("GET", "/api/sessions/" + kSession + "/markers");
  EXPECT_EQ(out_of_range.status, 500u);
  EXPECT_NE(out_of_range.body.find("Failed to collect markers: "), std::string::npos);
}

// The in-memory store keeps no full-text index, no markers and takes no
// appends or agent summaries: the fixed answers of those routes.
TEST(SessionRoutesInMemory, SearchAndMarkersWithoutDatabase) {
  SessionHarness h{SessionHarness::Mode::Ephemeral};
  for (const char* name :
       {"4d5611e5-241a-462a-8d15-5122611a9569.jsonl", "55604662-cf2a-4331-851a-ec234028f8ca.jsonl",
        "d6e0bada-1959-4eec-a9d2-0bfade768d8f.jsonl"}) {
    // The store holds sessions before the calls, so the empty answers below are not merely those
    // of an empty store.
    h.ingest_fixture(name);
  }
  // The total member appears only in this mode; the database answer has none.
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kSession + "/search?q=x").body,
            R"({"results":[],"total":0})");
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kSession + "/search").status, 400u);
  EXPECT_EQ(h.call("GET", "/api/sessions/" + kSession + "/markers").body, R"({"markers":[]})");
  auto marker = h.call("DELETE", "/api/markers/1");
  EXPECT_EQ(marker.status, 404u);
  EXPECT_EQ(marker.body, R"({"error":"Not found"})");
  // The body has to be well formed to get the answer about the mode: the empty object below gets
  // 422 first.
  const std::string body = R"({"messages":[],"new_file_size":1,"new_file_modified":"x"})";
  EXPECT_EQ(h.call("POST", "/api/sessions/" + kSession + "/messages/append", body).body,
            R"({"error":"Not available in ephemeral mode"})");
  EXPECT_EQ(h.call("POST", "/api/sessions/" + kSession + "/messages/append", "{}").status, 422u);
  const std::string summary =
      R"({"agent_file_path":"a","input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cache_creation_tokens":4})";
  EXPECT_EQ(h.call("POST", "/api/sessions/" + kSession + "/agent-summary", summary).status, 501u);
}

}  // namespace
}  // namespace ormelk::api
