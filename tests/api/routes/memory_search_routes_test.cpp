// POST /api/memories/search through the whole router on 127.0.0.1: the
// all-projects full-text path, the hybrid path of a project (with a
// stand-in embedder), its full-text fallback, the answer's memory objects
// and the detached access counting.
#include "api/routes/memory_search_routes.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "memory_search_server.hpp"

namespace ormelk::api {
namespace memory_search_routes_test {

using memory_search_server::error_body;
using memory_search_server::ids_in;
using memory_search_server::MemoryServer;
using nlohmann::json;

constexpr const char* kPath = "/api/memories/search";

// extra goes in right after the opening brace, so body("x", "\"limit\":3") gives
// {"limit":3,"query":"x"}. The query is escaped by dump but extra is not: it must be finished JSON
// members without a comma at the end.
std::string body(const std::string& query, const std::string& extra = "") {
  return json{{"query", query}}.dump().insert(1, extra.empty() ? "" : extra + ",");
}

// One request to a search route.
struct SearchRequest {
  const char* method;
  std::string target;
  std::string body;
};

TEST(MemorySearchRoute, RefusalsAndTheAnswerWithoutADatabase) {
  MemoryServer memory(false);
  // The body is checked even when there is no database to search, so a missing query gives 422
  // with and without one. A fractional limit is refused, not rounded.
  EXPECT_EQ(memory.request("POST", kPath, "{}").status, 422u);
  EXPECT_EQ(memory.request("POST", kPath, "{\"query\":\"x\",\"limit\":1.5}").status, 422u);
  EXPECT_EQ(memory.request("POST", kPath, "{\"query\":\"x\"}", false).status, 415u);
  const auto reply = memory.request("POST", kPath, body("x"));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"memories":[],"total":0})");

  MemoryServer with_db;
  EXPECT_EQ(with_db.request("POST", kPath, "{}").status, 422u);
  // -1 is a valid integer, so it passes the parsing that gives 422 and is refused afterwards with
  // 400 and a text of its own.
  const auto negative = with_db.request("POST", kPath, body("x", "\"limit\":-1"));
  EXPECT_EQ(negative.status, 400u);
  EXPECT_EQ(negative.body, error_body("limit must not be negative"));
}

TEST(MemorySearchRoute, AllProjectsByFullText) {
  MemoryServer memory;
  const auto p = memory.add({.title = "parser rewrite"});
  const auto q = memory.add({.project = "q", .title = "parser tests"});
  memory.add({.title = "parser gone", .state = "removed"});
  memory.add({.title = "unrelated"});

  // The beginning of a word is enough at the end of the query, so pars finds parser, and every
  // word must match, so "parser tes" finds only the memory in q. The result is sorted because the
  // order of the two hits is not what is tested.
  auto found = ids_in(memory.request("POST", kPath, body("pars")).body);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::int64_t>{p, q}));
  EXPECT_EQ(ids_in(memory.request("POST", kPath, body("parser tes")).body),
            std::vector<std::int64_t>{q});
  // Blank text, a quote that is never closed and a word no memory has all give 200 with an empty
  // list, not an error from the full-text syntax.
  for (const char* nothing : {"   ", "\"parser", "nosuch"}) {
    const auto reply = memory.request("POST", kPath, body(nothing));
    EXPECT_EQ(reply.status, 200u) << nothing;
    EXPECT_EQ(reply.body, R"({"memories":[]})") << nothing;
  }
  // Without a project the embedder is not asked at all.
  EXPECT_EQ(memory.embedded_, 0);
}

TEST(MemorySearchRoute, LimitDefaultsToTwenty) {
  MemoryServer memory;
  memory.exec([](SQLite::Database& c) {
    // 25 matches are more than the default of 20, so a missing limit shows. null counts as not
    // given, while 0 is a real limit and gives an empty list.
    for (int i = 0; i < 25; ++i) {
      testing::add_memory(c, {.project = "p", .session = "s", .title = "same words"});
    }
  });
  EXPECT_EQ(ids_in(memory.request("POST", kPath, body("same")).body).size(), 20u);
  EXPECT_EQ(ids_in(memory.request("POST", kPath, body("same", "\"limit\":null")).body).size(), 20u);
  EXPECT_EQ(ids_in(memory.request("POST", kPath, body("same", "\"limit\":3")).body).size(), 3u);
  EXPECT_EQ(memory.request("POST", kPath, body("same", "\"limit\":0")).body, R"({"memories":[]})");
}

TEST(MemorySearchRoute, ProjectSearchIsHybridWithinTheProject) {
  MemoryServer memory;
  // Each of the first two memories can be found in one way only: text by the word parser, vector
  // by its embedding. Getting both shows that the two searches ran and were merged. other has the
  // word and an embedding and is kept out by its project alone.
  const auto text = memory.add({.title = "parser rewrite"});
  const auto vector = memory.add({.title = "tokenizer"});
  const auto other = memory.add({.project = "q", .title = "parser"});
  memory.embed(vector, {1.0F, 0.0F, 0.0F, 0.0F});
  memory.embed(other, {1.0F, 0.0F, 0.0F, 0.0F});

  // By the last folder name ("/work/p"), in either letter case.
  for (const char* project : {"\"p\"", "\"P\""}) {
    const auto reply =
        memory.request("POST", kPath, body("parser", "\"project_id\":" + std::string(project)));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(ids_in(reply.body), (std::vector<std::int64_t>{text, vector})) << project;
  }
  EXPECT_GE(memory.embedded_, 1);
  // A project value that names no project finds nothing at all.
  EXPECT_EQ(memory.request("POST", kPath, body("parser", "\"project_id\":\"nosuch\"")).body,
            R"({"memories":[]})");
}

TEST(MemorySearchRoute, FallsBackToFullTextWhenTheEmbeddingFails) {
  MemoryServer memory;
  const auto text = memory.add({.title = "parser rewrite"});
  const auto vector = memory.add({.title = "tokenizer"});
  memory.embed(vector, {1.0F, 0.0F, 0.0F, 0.0F});
  // With no query embedding the vector search has nothing to compare, so the answer shrinks to the
  // word match but stays a 200.
  memory.fail_embedding_ = true;
  const auto reply = memory.request("POST", kPath, body("parser", "\"project_id\":\"p\""));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(ids_in(reply.body), std::vector<std::int64_t>{text});

  // The fallback's own failure is the answer.
  memory.exec([](SQLite::Database& c) { c.exec("DROP TABLE memories_fts"); });
  // The embedder still fails, so the project search turns to the full-text table that is now gone
  // and answers with that error. The search without a project reads the same table and gives 500
  // as well.
  const auto broken = memory.request("POST", kPath, body("parser", "\"project_id\":\"p\""));
  EXPECT_EQ(broken.status, 500u);
  EXPECT_EQ(json::parse(broken.body)["error"].get<std::string>().rfind(
                "Failed to prepare search query: no such table", 0),
            0u)
      << broken.body;
  EXPECT_EQ(memory.request("POST", kPath, body("parser")).status, 500u);
}

TEST(MemorySearchRoute, MemoryObjects) {
  MemoryServer memory;
  const auto a = memory.add({.title = "parser", .content = "c", .confidence = 0.8});
  memory.set(a, "tags = '[\"x\",\"y\"]', context = 'why', file_reference = 'src/a.cpp'");
  const auto b =
      memory.add({.title = "parser two", .confidence = 0.5, .memory_type = "preference"});
  memory.set(b, "tags = 'not json'");

  const auto reply = memory.request("POST", kPath, body("parser"));
  const json memories = json::parse(reply.body)["memories"];
  ASSERT_EQ(memories.size(), 2u);
  // 0.8 has passed through a 32-bit float, whose nearest value widens to 0.800000011920929 as a
  // double; 0.5 is exact in binary and stays 0.5. Unlike the item route's answer, this one has a
  // file_reference.
  EXPECT_EQ(memories[0].dump(),
            "{\"confidence\":0.800000011920929,\"content\":\"c\",\"context\":\"why\","
            "\"extracted_at\":\"2026-01-01T00:00:00+00:00\",\"file_reference\":\"src/a.cpp\","
            "\"id\":" +
                std::to_string(a) +
                ",\"is_validated\":false,\"memory_type\":\"fact\",\"project_id\":\"p\","
                "\"session_id\":\"s\",\"state\":\"new\",\"tags\":\"[\\\"x\\\",\\\"y\\\"]\","
                "\"title\":\"parser\"}");
  // Stored tags that are not JSON are answered as an empty list, still as a string.
  EXPECT_EQ(memories[1]["tags"], "[]");
  EXPECT_EQ(memories[1]["confidence"].dump(), "0.5");
  EXPECT_EQ(memories[1]["memory_type"], "preference");
  EXPECT_TRUE(memories[1]["context"].is_null());
  EXPECT_TRUE(memories[1]["file_reference"].is_null());
}

TEST(MemorySearchRoute, AnsweredMemoriesAreCountedAsAccessed) {
  MemoryServer memory;
  const auto hit = memory.add({.title = "parser"});
  const auto miss = memory.add({.title = "other"});
  memory.request("POST", kPath, body("parser"));
  const std::string count = "SELECT access_count FROM memories WHERE id = ";
  // The count is written apart from the request and may come after the answer, so it is waited for
  // rather than read once.
  EXPECT_EQ(memory.wait_for(count + std::to_string(hit), 1), 1);
  EXPECT_EQ(memory.scalar("SELECT COUNT(*) FROM memories WHERE id = " + std::to_string(hit) +
                          " AND last_accessed_at IS NOT NULL"),
            1);
  // Both answers are empty, the second because of its limit, although parser matches hit. Only
  // memories that were answered count, so hit stays at 1.
  memory.request("POST", kPath, body("nothing"));
  memory.request("POST", kPath, body("parser", "\"limit\":0"));
  EXPECT_EQ(memory.scalar(count + std::to_string(miss)), 0);
  EXPECT_EQ(memory.scalar(count + std::to_string(hit)), 1);
}

// Every search of the router answers while another holder keeps the writer
// (a large transcript being stored, say): no read stage waits for it, and
// neither does the access record; both memory searches are counted once the
// writer is free.
TEST(MemorySearchRoute, SearchesAnswerWhileTheWriterIsHeld) {
  MemoryServer memory;
  const auto hit = memory.add({.title = "parser rewrite"});
  memory.embed(hit, {1.0F, 0.0F, 0.0F, 0.0F});
  memory.exec([](SQLite::Database& c) {
    // The two transcript searches among the cases look here, so the row has the same words as the
    // memory and one check fits all four answers.
    c.exec(
        "INSERT INTO session_messages (session_id, sequence_num, role, content_preview, "
        "search_content, timestamp) VALUES ('s', 1, 'user', 'parser rewrite', 'parser rewrite', "
        "'2026-01-01T00:00:00+00:00')");
  });
  // Storing rows needs the writer, so it is taken only after they are in. The optional lets the
  // test give it back before its scope ends.
  std::optional<db::ConnectionGuard> writer(memory.lock_writer());
  const SearchRequest cases[] = {
      {"POST", kPath, body("parser")},
      {"POST", kPath, body("parser", "\"project_id\":\"p\"")},
      {"POST", "/api/search", R"({"query":"parser"})"},
      {"GET", "/api/sessions/s/search?q=parser", ""},
  };
  // This thread holds the writer until the loop is done, so a search that waited for it would get
  // no answer here.
  for (const SearchRequest& c : cases) {
    const auto reply = memory.request(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, 200u) << c.target << " " << reply.body;
    EXPECT_NE(reply.body.find("parser rewrite"), std::string::npos)
        << c.target << " " << reply.body;
  }
  writer.reset();
  // Two of the four cases are memory searches with one hit each, which makes 2; the transcript
  // searches add nothing.
  EXPECT_EQ(
      memory.wait_for("SELECT access_count FROM memories WHERE id = " + std::to_string(hit), 2), 2);
}

// A pasted text longer than the bound searches for its first words: here
// the memory has the first 64 words of a 1,000-word query and none of the
// rest, so an uncut query (every word a term that must match) would find
// nothing.
TEST(MemorySearchRoute, AQueryOverTheBoundIsCutToItsFirstWords) {
  MemoryServer memory;
  std::string title;
  std::string query;
  for (int i = 0; i < 1000; ++i) {
    // The closing x keeps one word from being the beginning of another: without it, w6 matched as
    // a beginning would also find w60. The 64 words of the title are w0x to w63x.
    const std::string word = "w" + std::to_string(i) + "x";
    if (i < 64) title += word + " ";
    query += word + " ";
  }
  const auto hit = memory.add({.title = title});
  for (const std::string& extra : {std::string(), std::string("\"project_id\":\"p\"")}) {
    const auto reply = memory.request("POST", kPath, body(query, extra));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(ids_in(reply.body), std::vector<std::int64_t>{hit}) << extra;
  }
}

TEST(MemorySearchRoute, ASearchOverItsBudgetAnswers503WithTheReason) {
  MemoryServer memory;
  memory.exec([](SQLite::Database& c) {
    for (int i = 0; i < 300; ++i) {
      testing::add_memory(c, {.project = "p", .session = "s", .title = "same words"});
    }
  });
  // 0 ms is used up before a search can finish, so the outcome does not depend on the speed of the
  // machine.
  memory.set_search_budget(std::chrono::milliseconds(0));
  const std::string stopped =
      error_body("Search stopped: it ran longer than its time budget of 0 ms");
  for (const std::string& extra : {std::string(), std::string("\"project_id\":\"p\"")}) {
    const auto reply = memory.request("POST", kPath, body("same", extra));
    EXPECT_EQ(reply.status, 503u) << extra;
    EXPECT_EQ(reply.body, stopped) << extra;
  }
  const auto context =
      memory.request("POST", "/api/context/search", R"({"project_path":"/work/p","query":"same"})");
  EXPECT_EQ(context.status, 503u);
  EXPECT_EQ(context.body, stopped);
  // Nothing was counted as accessed.
  EXPECT_EQ(memory.scalar("SELECT sum(access_count) FROM memories"), 0);
}

// Every search waits for a reader no longer than its budget: with every
// reader taken, each answers 503 with the budget's text. One whose reader
// comes free while it waits answers as usual.
TEST(MemorySearchRoute, ASearchThatWaitsForAReaderPastItsBudgetAnswers503) {
  MemoryServer memory;
  memory.add({.title = "same words"});
  // The fourth case has no query and still needs a reader, so it is stopped like the others.
  const SearchRequest cases[] = {
      {"POST", kPath, body("same")},
      {"POST", kPath, body("same", "\"project_id\":\"p\"")},
      {"POST", "/api/context/search", R"({"project_path":"/work/p","query":"same"})"},
      {"POST", "/api/context/search", R"({"project_path":"/work/p"})"},
      {"POST", "/api/search", R"({"query":"same"})"},
      {"GET", "/api/sessions/s/search?q=same", ""},
  };
  memory.set_search_budget(std::chrono::milliseconds(30));
  const std::string stopped =
      error_body("Search stopped: it ran longer than its time budget of 30 ms");
  {
    db::test::HeldReaders held = memory.hold_readers();
    for (const SearchRequest& c : cases) {
      const auto reply = memory.request(c.method, c.target, c.body);
      EXPECT_EQ(reply.status, 503u) << c.target << " " << c.body;
      EXPECT_EQ(reply.body, stopped) << c.target << " " << c.body;
    }
  }
  // An hour rules out the budget as a cause, so each search depends only on the reader freed after
  // 20 ms.
  memory.set_search_budget(std::chrono::hours(1));
  for (const SearchRequest& c : cases) {
    db::test::HeldReaders held = memory.hold_readers();
    // The request blocks this thread, so the readers must be released from another one. It is
    // joined before held goes out of scope, since the lambda uses held by reference.
    std::thread freeing([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      held.release();
    });
    const auto reply = memory.request(c.method, c.target, c.body);
    freeing.join();
    EXPECT_EQ(reply.status, 200u) << c.target << " " << c.body << ": " << reply.body;
  }
}

// A search whose client has gone away stops. The client here only ends its
// sending side, so the answer that tells it still arrives. Every reader is
// held, so no search can end before its client is seen to be gone.
TEST(MemorySearchRoute, ASearchWhoseClientWentAwayStops) {
  MemoryServer memory;
  memory.exec([](SQLite::Database& c) {
    for (int i = 0; i < 300; ++i) {
      testing::add_memory(c, {.project = "p", .session = "s", .title = "same words"});
    }
  });
  // With an hour to spend, the search is not stopped by its budget, and the text checked below
  // tells the client's leaving from that other cause.
  memory.set_search_budget(std::chrono::hours(1));
  const db::test::HeldReaders held = memory.hold_readers();
  const std::string stopped = error_body("Search stopped: the client went away");
  for (const std::string& extra : {std::string(), std::string("\"project_id\":\"p\"")}) {
    const auto reply = memory.request("POST", kPath, body("same", extra), true, true);
    EXPECT_EQ(reply.status, 503u) << extra;
    EXPECT_EQ(reply.body, stopped) << extra;
  }
  const auto context = memory.request("POST", "/api/context/search",
                                      R"({"project_path":"/work/p","query":"same"})", true, true);
  EXPECT_EQ(context.status, 503u);
  EXPECT_EQ(context.body, stopped);
}

}  // namespace memory_search_routes_test
}  // namespace ormelk::api
