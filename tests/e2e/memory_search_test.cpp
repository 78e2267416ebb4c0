// POST /api/memories/search of the built service: with a generated sentence
// model in the hub cache the project search is hybrid; without any model it
// falls back to full text and says so in a debug line.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "embeddings/hub_client.hpp"
#include "support/http_core_client.hpp"
#include "support/http_core_service.hpp"
#include "support/loopback_http.hpp"
#include "support/tiny_bert.hpp"

namespace ormelk::testing {
namespace memory_search_e2e {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kFallbackLine = "Hybrid search failed, falling back to FTS5: ";

std::string nothing_listens() {
  LoopbackHttpServer server([](const LoopbackRequest&) { return LoopbackReply{}; });
  return server.url();
}

// Puts the generated model into the hub cache below `home`, fetched from a
// loopback hub the way a first run does.
void cache_model(const fs::path& home) {
  TinyBertOptions options;
  options.layers = 1;
  options.truncation = 24;
  const auto bert = make_tiny_bert(options);
  const std::map<std::string, std::string> files = {{"config.json", bert.config.dump()},
                                                    {"tokenizer.json", bert.tokenizer.dump()},
                                                    {"model.safetensors", bert.safetensors()}};
  LoopbackHttpServer hub([&](const LoopbackRequest& r) {
    LoopbackReply reply;
    const std::string name = r.path.substr(r.path.rfind('/') + 1);
    reply.headers = {{"X-Repo-Commit", "0123456789abcdef0123456789abcdef01234567"},
                     {"ETag", "\"" + name + "\""}};
    reply.body = files.at(name);
    return reply;
  });
  embeddings::HubSettings settings;
  settings.endpoint = hub.url();
  settings.cache_dir = home / ".cache/huggingface/hub";
  settings.progress = false;
  auto client = embeddings::HubClient::create(settings);
  ASSERT_TRUE(client);
  for (const auto& [name, body] : files) {
    auto path = client.value().get({"sentence-transformers/all-MiniLM-L6-v2", "main"}, name);
    ASSERT_TRUE(path) << path.fault;
  }
}

// Project p1 at /work/app with two memories; the second has a vector.
void seed(const fs::path& db_file) {
  SQLite::Database c(db_file, SQLite::OPEN_READWRITE);
  c.setBusyTimeout(5000);
  c.exec(
      "INSERT INTO projects (id, name, folder_path, created_at, updated_at) VALUES "
      "('p1', 'App', '/work/app', 't', 't');"
      "INSERT INTO sessions (id, project_id, file_path, ai_tool, created_at, indexed_at) VALUES "
      "('s1', 'p1', '/work/app/s.jsonl', 'claude-code', 't', 't');"
      "INSERT INTO memories (project_id, session_id, memory_type, title, content, extracted_at) "
      "VALUES ('p1', 's1', 'fact', 'parser rewrite', 'the parser', 't'), "
      "('p1', 's1', 'fact', 'tokenizer', 'unrelated words', 't');"
      "INSERT INTO memory_embeddings (memory_id, embedding) VALUES (2, zeroblob(1536))");
}

std::vector<std::string> titles(const std::string& body) {
  std::vector<std::string> out;
  const json parsed = json::parse(body);
  for (const auto& m : parsed.at("memories")) out.push_back(m.at("title"));
  return out;
}

ServiceConfig with_db() {
  ServiceConfig config;
  config.storage = "db";
  return config;
}

const std::string kProjectQuery = R"({"query":"parser","project_id":"app"})";

TEST(MemorySearchE2e, WithoutAModelTheProjectSearchFallsBackToFullText) {
  ServiceUnderTest service(with_db());
  ASSERT_TRUE(service.start({{"HF_ENDPOINT", nothing_listens()}}, {"--verbose"})) << service.log();
  seed(service.home() / "data" / "dovra.db");
  const auto reply = http_request(service.port(), "POST", "/api/memories/search",
                                  {"Content-Type: application/json"}, kProjectQuery);
  ASSERT_EQ(reply.status, 200u) << reply.body << service.log();
  EXPECT_EQ(titles(reply.body), std::vector<std::string>{"parser rewrite"});
  // The line is written before the answer, but read from the service's
  // standard error beside it.
  EXPECT_TRUE(service.process().wait_for_stderr(kFallbackLine)) << service.log();
}

// The first search starts the model's load and does not wait for it; once
// the model is there, the project search is hybrid.
TEST(MemorySearchE2e, WithTheModelTheProjectSearchIsHybrid) {
  ServiceUnderTest service(with_db());
  cache_model(service.home());
  ASSERT_TRUE(service.start({{"HF_ENDPOINT", nothing_listens()}}, {"--verbose"})) << service.log();
  seed(service.home() / "data" / "dovra.db");
  auto search = [&] {
    return http_request(service.port(), "POST", "/api/memories/search",
                        {"Content-Type: application/json"}, kProjectQuery);
  };
  const auto first = search();
  ASSERT_EQ(first.status, 200u) << first.body << service.log();
  ASSERT_TRUE(service.process().wait_for_stderr("Embedding model loaded successfully"))
      << service.log();
  // The line is logged as the load ends, a moment before the model is handed
  // to the searches: a search in between still answers from full text.
  auto reply = search();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reply.status == 200u && titles(reply.body).size() < 2 &&
         std::chrono::steady_clock::now() < until) {
    reply = search();
  }
  ASSERT_EQ(reply.status, 200u) << reply.body << service.log();
  // The zero vector scores 0 but still ranks, so it joins the full-text hit.
  EXPECT_EQ(titles(reply.body), (std::vector<std::string>{"parser rewrite", "tokenizer"}));
  EXPECT_EQ(service.log().find(std::string(kFallbackLine) + "Failed"), std::string::npos)
      << service.log();
}

// While the model downloads from a hub that holds its answer, every search
// is answered at once from full text alone; none waits for the download.
TEST(MemorySearchE2e, SearchesDoNotWaitForTheModelDownload) {
  ServiceUnderTest service(with_db());
  LoopbackHttpServer hub([](const LoopbackRequest&) {
    LoopbackReply reply;
    reply.headers = {{"X-Repo-Commit", "0123456789abcdef0123456789abcdef01234567"},
                     {"ETag", "\"held\""}};
    reply.body = "{";
    reply.length = 1000;
    reply.hold = true;
    return reply;
  });
  ASSERT_TRUE(service.start({{"HF_ENDPOINT", hub.url()}}, {"--verbose"})) << service.log();
  seed(service.home() / "data" / "dovra.db");
  for (int i = 0; i < 3; ++i) {
    const auto reply = http_request(service.port(), "POST", "/api/memories/search",
                                    {"Content-Type: application/json"}, kProjectQuery);
    ASSERT_EQ(reply.status, 200u) << reply.body << service.log();
    EXPECT_EQ(titles(reply.body), std::vector<std::string>{"parser rewrite"});
  }
  EXPECT_TRUE(service.process().wait_for_stderr(std::string(kFallbackLine) +
                                                "the embedding model is not loaded yet"))
      << service.log();
  // The download was still open when the searches were answered.
  EXPECT_EQ(hub.left_by_client(), 0u);
  hub.stop();
}

}  // namespace memory_search_e2e
}  // namespace ormelk::testing
