// POST /api/embeddings/backfill of the built service: with the generated
// model in the hub cache (fetched from a loopback hub that is gone when the
// service starts), without a model, and in ephemeral mode.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>

#include "support/http_core_client.hpp"
#include "support/http_core_service.hpp"
#include "support/loopback_http.hpp"
#include "support/model_cache.hpp"
#include "support/tiny_bert.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ormelk::testing::dead_hub;
using ormelk::testing::http_request;
using ormelk::testing::ServiceConfig;
using ormelk::testing::ServiceUnderTest;

// Runs the built service, posts to one route and checks the exact JSON reply together with the
// stored vectors and the log. In the tests that seed memories the service has to start first,
// because seed() opens its database without creating one. blob_sizes() then reads the same file
// while the service still runs. The tests differ in where the model comes from: a cache filled
// beforehand, a dead hub, a hub that changes its answer between two starts, or no need for a model
// at all.
constexpr const char* kPath = "/api/embeddings/backfill";

ServiceConfig storage(const char* kind) {
  ServiceConfig config;
  config.storage = kind;
  return config;
}

// Projects, sessions and memories written beside the running service. The
// ids of the memories run from 1 in order.
void seed(const fs::path& db_file, const std::vector<std::pair<std::string, std::string>>& memories,
          const std::string& removed_title = {}) {
  // There is no OPEN_CREATE flag, so a call made before the service has built its database throws
  // here and leaves no empty file behind.
  SQLite::Database c(db_file, SQLite::OPEN_READWRITE);
  // The running service uses the same file. Wait up to 5 seconds for its lock instead of failing
  // at once as busy.
  c.setBusyTimeout(5000);
  // Projects go in before sessions and sessions before memories, so a row refers only to rows that
  // are already there.
  c.exec(
      "INSERT INTO projects (id, name, folder_path, created_at, updated_at) VALUES "
      "('p1', 'One', '/one', 't', 't'), ('p2', 'Two', '/two', 't', 't')");
  c.exec(
      "INSERT INTO sessions (id, project_id, file_path, ai_tool, created_at, indexed_at) VALUES "
      "('s1', 'p1', '/one/s.jsonl', 'claude-code', 't', 't'), "
      "('s2', 'p2', '/two/s.jsonl', 'claude-code', 't', 't')");
  int n = 0;
  auto add = [&](const std::string& title, const std::string& content, const char* state) {
    SQLite::Statement insert(c,
                             "INSERT INTO memories (project_id, session_id, memory_type, title, "
                             "content, extracted_at, state) VALUES (?, ?, 'fact', ?, ?, 't', ?)");
    // The increment sits in the first bind and the next line reads the same n, so the two must
    // stay in this order. Memory 1 gets p1 and s1, memory 2 gets p2 and s2, memory 3 gets p1 and
    // s1 again.
    insert.bind(1, ++n % 2 ? "p1" : "p2");
    insert.bind(2, n % 2 ? "s1" : "s2");
    insert.bind(3, title);
    insert.bind(4, content);
    insert.bind(5, state);
    insert.exec();
  };
  for (const auto& [title, content] : memories) add(title, content, "new");
  // Added last, so the removed memory takes the highest id and leaves the ids of the others as the
  // tests expect them. An empty title means no such row.
  if (!removed_title.empty()) add(removed_title, "gone", "removed");
}

// One entry per stored embedding, in bytes, ordered by memory id. The length of the vector is
// therefore also the number of embedded memories.
std::vector<int> blob_sizes(const fs::path& db_file) {
  SQLite::Database c(db_file, SQLite::OPEN_READONLY);
  SQLite::Statement q(c, "SELECT length(embedding) FROM memory_embeddings ORDER BY memory_id");
  std::vector<int> sizes;
  while (q.executeStep()) sizes.push_back(q.getColumn(0).getInt());
  return sizes;
}

TEST(EmbeddingBackfillE2e, EmbedsEveryMemoryFromTheWarmCacheThenHasNothingLeft) {
  ServiceUnderTest service(storage("db"));
  // The cache has to be filled before the start: from then on the service knows only the dead hub,
  // so a successful load proves that the files came from the cache.
  ormelk::testing::download_tiny_model(service.home());
  ASSERT_TRUE(service.start({{"HF_ENDPOINT", dead_hub()}})) << service.log();
  const fs::path db_file = service.home() / "data" / "dovra.db";
  // Four rows go in but the reply counts three: the removed one is left out, while the one with
  // empty title and content is embedded like the rest.
  seed(db_file, {{"Cat", "the cat sat on the mat"}, {"", ""}, {"Dogs", "dogs running"}}, "Old");

  auto reply = http_request(service.port(), "POST", kPath);
  ASSERT_EQ(reply.status, 200u) << reply.body << service.log();
  EXPECT_EQ(
      reply.body,
      R"({"backfilled":3,"failed":0,"message":"Backfill complete: 3 embedded, 0 failed out of 3 total","total":3})");
  // 1536 bytes are 384 floats of 4 bytes, the vector width of all-MiniLM-L6-v2.
  EXPECT_EQ(blob_sizes(db_file), (std::vector<int>{1536, 1536, 1536}));

  // With nothing to do the reply has a shorter form, without the "failed" and "total" keys.
  auto again = http_request(service.port(), "POST", kPath);
  EXPECT_EQ(again.body, R"({"backfilled":0,"message":"All memories already have embeddings"})");
  const std::string log = service.log();
  EXPECT_NE(log.find("Loading embedding model: sentence-transformers/all-MiniLM-L6-v2"),
            std::string::npos);
  EXPECT_NE(log.find("Embedding model loaded successfully"), std::string::npos);
}

TEST(EmbeddingBackfillE2e, UnavailableModelFailsEveryMemory) {
  ServiceUnderTest service(storage("db"));
  ASSERT_TRUE(service.start({{"HF_ENDPOINT", dead_hub()}})) << service.log();
  const fs::path db_file = service.home() / "data" / "dovra.db";
  // A table without memories gets the same reply as one whose memories are all embedded.
  EXPECT_EQ(http_request(service.port(), "POST", kPath).body,
            R"({"backfilled":0,"message":"All memories already have embeddings"})");
  seed(db_file, {{"a", "b"}, {"c", "d"}});

  auto reply = http_request(service.port(), "POST", kPath);
  // The request succeeds even when no memory could be embedded; the failures show only in the
  // counts of the body.
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(
      reply.body,
      R"({"backfilled":0,"failed":2,"message":"Backfill complete: 0 embedded, 2 failed out of 2 total","total":2})");
  // A failed memory leaves no row behind, which is why the next run counts it again.
  EXPECT_TRUE(blob_sizes(db_file).empty());
  // Log text can arrive later than the HTTP reply, so wait for the line of the last memory before
  // taking the copy that is searched below.
  ASSERT_TRUE(
      service.process().wait_for_stderr("Failed to embed memory 2: Failed to download config: "))
      << service.log();
  const std::string log = service.log();
  EXPECT_NE(log.find("WARN"), std::string::npos);
  EXPECT_NE(log.find("Failed to embed memory 1: Failed to download config: "), std::string::npos);
  // The failed load is kept: a second run loads nothing again.
  EXPECT_EQ(http_request(service.port(), "POST", kPath).body, reply.body);
  const std::string later = service.log();
  std::size_t loads = 0;
  // Counts the matches: the condition moves `at` to the next match, and the increment steps past
  // its first character so that the same match is not found twice.
  for (std::size_t at = 0; (at = later.find("Loading embedding model", at)) != std::string::npos;
       ++at) {
    ++loads;
  }
  EXPECT_EQ(loads, 1u);
  EXPECT_EQ(later.find("Embedding model loaded successfully"), std::string::npos);
  // The reason is said once, when the load fails, not by every later embedding.
  const std::string reason =
      "Embedding model unavailable until the service restarts: Failed to download config: ";
  const std::size_t first = later.find(reason);
  EXPECT_NE(first, std::string::npos) << later;
  // Starting one past the first match looks for a second one. Had there been none, first + 1 would
  // wrap to 0 and search the whole log, and the check above would already have failed.
  EXPECT_EQ(later.find(reason, first + 1), std::string::npos) << later;
}

// A hub that serves the generated model, or, while `html` is set, a web page
// in place of its weights.
class ModelHub {
 public:
  // The handler reads files_, which is filled only in the constructor body. That is early enough
  // because a service learns the address from url(), after construction.
  ModelHub()
      : server_([this](const ormelk::testing::LoopbackRequest& r) {
          ormelk::testing::LoopbackReply reply;
          // Only the last path segment counts: a path ending in "/config.json" gives
          // "config.json", whatever model or revision stands before it.
          const std::string name = r.path.substr(r.path.rfind('/') + 1);
          // The ETag depends on the file name alone, so the web page and the real weights carry
          // the same one. A cache that had kept the page under that tag could take it for current
          // after the restart.
          reply.headers = {{"X-Repo-Commit", "0123456789abcdef0123456789abcdef01234567"},
                           {"ETag", "\"" + name + "-etag\""}};
          // The config and the tokenizer are good in both modes, so a load gets as far as the
          // weights before it fails. A name outside the map makes at() throw.
          reply.body = html && name == "model.safetensors" ? "<!DOCTYPE html><p>Sign in</p>"
                                                           : files_.at(name);
          return reply;
        }) {
    ormelk::testing::TinyBertOptions options;
    options.layers = 1;
    const auto bert = ormelk::testing::make_tiny_bert(options);
    files_ = {{"config.json", bert.config.dump()},
              {"tokenizer.json", bert.tokenizer.dump()},
              {"model.safetensors", bert.safetensors()}};
  }
  std::string url() const { return server_.url(); }
  // Atomic because the test changes it while the server's handler may read it on another thread.
  std::atomic<bool> html{true};

 private:
  // Declared before server_, so it is destroyed after the server whose handler reads it.
  std::map<std::string, std::string> files_;
  ormelk::testing::LoopbackHttpServer server_;
};

// A web page served as the weights is not kept as the model: after a
// restart with a good hub the back-fill works.
TEST(EmbeddingBackfillE2e, AfterABadHubARestartWithAGoodHubEmbeds) {
  ServiceUnderTest service(storage("db"));
  ModelHub hub;
  ASSERT_TRUE(service.start({{"HF_ENDPOINT", hub.url()}})) << service.log();
  const fs::path db_file = service.home() / "data" / "dovra.db";
  seed(db_file, {{"Cat", "the cat sat on the mat"}});
  auto failed = http_request(service.port(), "POST", kPath);
  EXPECT_EQ(
      failed.body,
      R"({"backfilled":0,"failed":1,"message":"Backfill complete: 0 embedded, 1 failed out of 1 total","total":1})");
  // This reason, unlike a failed download, shows that the page was fetched and then refused as
  // weights.
  ASSERT_TRUE(
      service.process().wait_for_stderr("Failed to embed memory 1: Failed to load weights: "))
      << service.log();
  // A failed load lasts as long as the process, so the service must be gone before the good hub
  // can be tried.
  ASSERT_EQ(service.interrupt(), 0) << service.log();

  hub.html = false;
  // The same home is used again: memory 1 is still in the database without an embedding, and
  // whatever the first run left in the cache is there too.
  ASSERT_TRUE(service.start({{"HF_ENDPOINT", hub.url()}})) << service.log();
  auto reply = http_request(service.port(), "POST", kPath);
  EXPECT_EQ(
      reply.body,
      R"({"backfilled":1,"failed":0,"message":"Backfill complete: 1 embedded, 0 failed out of 1 total","total":1})")
      << service.log();
  EXPECT_EQ(blob_sizes(db_file), (std::vector<int>{1536}));
}

TEST(EmbeddingBackfillE2e, EphemeralModeProcessesNothing) {
  ServiceUnderTest service(storage("ephemeral"));
  ASSERT_TRUE(service.start()) << service.log();
  // The body is not JSON and no content type is sent, yet the reply is 200, so the route does not
  // insist on either.
  auto reply = http_request(service.port(), "POST", kPath, {}, "ignored body");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"processed":0})");
}

}  // namespace
