// POST /api/embeddings/backfill of the built service: with the generated
// model in the hub cache (fetched from a loopback hub that is gone when the
// service starts), without a model, and in ephemeral mode.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "embeddings/hub_client.hpp"
#include "support/http_core_client.hpp"
#include "support/http_core_service.hpp"
#include "support/loopback_http.hpp"
#include "support/tiny_bert.hpp"

namespace {

namespace fs = std::filesystem;
using ormelk::testing::LoopbackReply;
using ormelk::testing::LoopbackRequest;
using nlohmann::json;
using ormelk::testing::http_request;
using ormelk::testing::ServiceConfig;
using ormelk::testing::ServiceUnderTest;

constexpr const char* kPath = "/api/embeddings/backfill";

ServiceConfig storage(const char* kind) {
  ServiceConfig config;
  config.storage = kind;
  return config;
}

// A hub address where nothing listens.
std::string dead_hub() {
  ormelk::testing::LoopbackHttpServer server(
      [](const LoopbackRequest&) { return LoopbackReply{}; });
  return server.url();
}

// Fills the hub cache below `home` the way a first process does: by
// downloading the generated model's files from a loopback hub.
void download_model(const fs::path& home) {
  ormelk::testing::TinyBertOptions options;
  options.layers = 1;
  options.padding_fixed = 24;
  options.truncation = 24;
  const auto bert = ormelk::testing::make_tiny_bert(options);
  const std::map<std::string, std::string> files = {{"config.json", bert.config.dump()},
                                                    {"tokenizer.json", bert.tokenizer.dump()},
                                                    {"model.safetensors", bert.safetensors()}};
  ormelk::testing::LoopbackHttpServer hub([&](const LoopbackRequest& r) {
    LoopbackReply reply;
    std::string name = r.path.substr(r.path.rfind('/') + 1);
    reply.headers = {{"X-Repo-Commit", "0123456789abcdef0123456789abcdef01234567"},
                     {"ETag", "\"" + name + "-etag\""}};
    reply.body = files.at(name);
    return reply;
  });
  ormelk::embeddings::HubSettings settings;
  settings.endpoint = hub.url();
  settings.cache_dir = home / ".cache/huggingface/hub";
  settings.progress = false;
  auto client = ormelk::embeddings::HubClient::create(settings);
  ASSERT_TRUE(client);
  for (const auto& [name, body] : files) {
    auto path = client.value().get({"sentence-transformers/all-MiniLM-L6-v2", "main"}, name);
    ASSERT_TRUE(path) << path.error();
  }
}

// Projects, sessions and memories written beside the running service. The
// ids of the memories run from 1 in order.
void seed(const fs::path& db_file, const std::vector<std::pair<std::string, std::string>>& memories,
          const std::string& removed_title = {}) {
  SQLite::Database c(db_file, SQLite::OPEN_READWRITE);
  c.setBusyTimeout(5000);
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
    insert.bind(1, ++n % 2 ? "p1" : "p2");
    insert.bind(2, n % 2 ? "s1" : "s2");
    insert.bind(3, title);
    insert.bind(4, content);
    insert.bind(5, state);
    insert.exec();
  };
  for (const auto& [title, content] : memories) add(title, content, "new");
  if (!removed_title.empty()) add(removed_title, "gone", "removed");
}

std::vector<int> blob_sizes(const fs::path& db_file) {
  SQLite::Database c(db_file, SQLite::OPEN_READONLY);
  SQLite::Statement q(c, "SELECT length(embedding) FROM memory_embeddings ORDER BY memory_id");
  std::vector<int> sizes;
  while (q.executeStep()) sizes.push_back(q.getColumn(0).getInt());
  return sizes;
}

TEST(EmbeddingBackfillE2e, EmbedsEveryMemoryFromTheWarmCacheThenHasNothingLeft) {
  ServiceUnderTest service(storage("db"));
  download_model(service.home());
  ASSERT_TRUE(service.start({{"HF_ENDPOINT", dead_hub()}})) << service.log();
  const fs::path db_file = service.home() / "data" / "dovra.db";
  seed(db_file, {{"Cat", "the cat sat on the mat"}, {"", ""}, {"Dogs", "dogs running"}}, "Old");

  auto reply = http_request(service.port(), "POST", kPath);
  ASSERT_EQ(reply.status, 200u) << reply.body << service.log();
  EXPECT_EQ(
      reply.body,
      R"({"backfilled":3,"failed":0,"message":"Backfill complete: 3 embedded, 0 failed out of 3 total","total":3})");
  EXPECT_EQ(blob_sizes(db_file), (std::vector<int>{1536, 1536, 1536}));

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
  EXPECT_EQ(http_request(service.port(), "POST", kPath).body,
            R"({"backfilled":0,"message":"All memories already have embeddings"})");
  seed(db_file, {{"a", "b"}, {"c", "d"}});

  auto reply = http_request(service.port(), "POST", kPath);
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(
      reply.body,
      R"({"backfilled":0,"failed":2,"message":"Backfill complete: 0 embedded, 2 failed out of 2 total","total":2})");
  EXPECT_TRUE(blob_sizes(db_file).empty());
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
  for (std::size_t at = 0; (at = later.find("Loading embedding model", at)) != std::string::npos;
       ++at) {
    ++loads;
  }
  EXPECT_EQ(loads, 1u);
  EXPECT_EQ(later.find("Embedding model loaded successfully"), std::string::npos);
}

TEST(EmbeddingBackfillE2e, EphemeralModeProcessesNothing) {
  ServiceUnderTest service(storage("ephemeral"));
  ASSERT_TRUE(service.start()) << service.log();
  auto reply = http_request(service.port(), "POST", kPath, {}, "ignored body");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"processed":0})");
}

}  // namespace
