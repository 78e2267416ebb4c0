// The service's whole router (build_router) over a temporary database, or
// over the in-memory store, served on 127.0.0.1, with a stand-in query
// embedder, for the memory search route tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/routes/build_router.hpp"
#include "config/file.hpp"
#include "db/test_db.hpp"
#include "embeddings/vector_blob.hpp"
#include "ephemeral/store.hpp"
#include "served_router.hpp"
#include "support/child_groups.hpp"
#include "support/live_server.hpp"
#include "support/memory_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::api::memory_search_server {

using routes_test::Reply;

// Projects "p" (folder /work/p) and "q" with sessions "s" and "sq".
class MemoryServer {
 public:
  explicit MemoryServer(bool with_db = true) {
    config::save_config(dir_ / "config.toml", config::default_config());
    if (with_db) {
      auto guard = db::lock_connection(*t_.db);
      testing::add_project(guard.connection(), "p");
      testing::add_project(guard.connection(), "q");
      testing::add_session(guard.connection(), "s", "p");
      testing::add_session(guard.connection(), "sq", "q");
    }
    AppState state{dir_ / "config.toml",
                   std::nullopt,
                   runtime::make_broadcast<model::SharedAppEvent>(model::kEventChannelCapacity),
                   runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity),
                   ormelk::testing::test_ai_queue(),
                   with_db ? store::SessionStore::db(t_.db)
                           : store::SessionStore::ephemeral(
                                 std::make_shared<ephemeral::EphemeralStore>(100, 1000))};
    state.query_embedder = [this](std::string_view text) {
      ++embedded_;
      if (fail_embedding_) {
        return embeddings::TextResult<embeddings::EmbeddingVector>::failure("no model here");
      }
      (void)text;
      return embeddings::TextResult<embeddings::EmbeddingVector>::success(query_vector_);
    };
    live_.emplace(std::make_shared<const Router>(
        build_router(std::move(state), HostNames{"127.0.0.1", "testhost"})));
  }

  template <class F>
  auto exec(F f) {
    auto guard = db::lock_connection(*t_.db);
    return f(guard.connection());
  }
  std::int64_t scalar(const std::string& sql) {
    return exec([&](SQLite::Database& c) { return db::test::scalar(c, sql); });
  }
  // The writer, held by the caller as a long write would hold it.
  db::ConnectionGuard lock_writer() { return db::lock_connection(*t_.db); }
  // Every reader, taken by the caller as searches that run long would take
  // them.
  db::test::HeldReaders hold_readers() { return db::test::HeldReaders(*t_.db); }
  void set_search_budget(std::chrono::steady_clock::duration budget) {
    t_.db->search_budget = budget;
  }
  // A memory of project "p" (session "s") unless the row says otherwise.
  std::int64_t add(testing::MemoryRow row) {
    if (row.project.empty()) row.project = "p";
    if (row.session.empty()) row.session = row.project == "q" ? "sq" : "s";
    return exec([&](SQLite::Database& c) { return testing::add_memory(c, row); });
  }
  void set(std::int64_t id, const std::string& assignments) {
    exec([&](SQLite::Database& c) {
      c.exec("UPDATE memories SET " + assignments + " WHERE id = " + std::to_string(id));
    });
  }
  void embed(std::int64_t id, const std::vector<float>& values) {
    const auto blob = embeddings::encode_embedding_blob(values);
    exec([&](SQLite::Database& c) {
      SQLite::Statement s(c, "INSERT INTO memory_embeddings (memory_id, embedding) VALUES (?, ?)");
      s.bind(1, id);
      s.bind(2, blob.data(), static_cast<int>(blob.size()));
      s.exec();
    });
  }

  // `leave`: the client ends its sending side once the request is sent.
  Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                bool as_json = true, bool leave = false) {
    routes_test::Client client(live_->port());
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (as_json && !body.empty()) text += "Content-Type: application/json\r\n";
    if (!body.empty() || method == "POST" || method == "PATCH") {
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "Connection: close\r\n\r\n" + body;
    client.send(text);
    if (leave) client.close_sending();
    return routes_test::parse_reply(client.read_all());
  }

  // Waits (up to a minute) until `sql` gives `want`; the last value read.
  std::int64_t wait_for(const std::string& sql, std::int64_t want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::int64_t got = scalar(sql);
    while (got != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = scalar(sql);
    }
    return got;
  }

  std::vector<float> query_vector_{1.0F, 0.0F, 0.0F, 0.0F};
  std::atomic<bool> fail_embedding_{false};
  std::atomic<int> embedded_{0};

 private:
  testing::TempDir dir_;
  db::test::TempDatabase t_;
  std::optional<testing::LiveServer> live_;
};

inline std::string error_body(const std::string& text) {
  return nlohmann::json{{"error", text}}.dump();
}

// The ids of the memories (or hits) under `key` of a JSON body.
inline std::vector<std::int64_t> ids_in(const std::string& body, const char* key = "memories") {
  std::vector<std::int64_t> out;
  const nlohmann::json parsed = nlohmann::json::parse(body);
  for (const auto& m : parsed.at(key)) out.push_back(m.at("id"));
  return out;
}

}  // namespace ormelk::api::memory_search_server
