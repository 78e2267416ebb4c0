/*
 * Sets up model hub state for tests with short-lived loopback HTTP servers. The download builds a
 * one-layer model in memory, serves its files by name and runs the hub client against that server,
 * so the client itself lays out the cache. Both functions rely on their server being destroyed on
 * return.
 */
#include "support/model_cache.hpp"

#include <gtest/gtest.h>

#include <map>

#include "embeddings/hub_client.hpp"
#include "support/loopback_http.hpp"
#include "support/tiny_bert.hpp"

namespace ormelk::testing {

std::string dead_hub() {
  // The port was really bound for a moment; the server's destructor gives it up on return, after
  // the address has been taken.
  LoopbackHttpServer server([](const LoopbackRequest&) { return LoopbackReply{}; });
  return server.url();
}

void download_tiny_model(const std::filesystem::path& home) {
  TinyBertOptions options;
  options.layers = 1;
  options.padding_fixed = 24;
  options.truncation = 24;
  const auto bert = make_tiny_bert(options);
  const std::map<std::string, std::string> files = {{"config.json", bert.config.dump()},
                                                    {"tokenizer.json", bert.tokenizer.dump()},
                                                    {"model.safetensors", bert.safetensors()}};
  LoopbackHttpServer hub([&](const LoopbackRequest& r) {
    LoopbackReply reply;
    // Everything after the last slash is the key into the map, so a path ending in
    // "/main/config.json" serves "config.json".
    std::string name = r.path.substr(r.path.rfind('/') + 1);
    reply.headers = {{"X-Repo-Commit", "0123456789abcdef0123456789abcdef01234567"},
                     {"ETag", "\"" + name + "-etag\""}};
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

}  // namespace ormelk::testing
