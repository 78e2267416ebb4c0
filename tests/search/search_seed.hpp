// A temporary database with two projects ("p", "q") and their sessions, and
// shorthands to add memories and their embedding vectors, for the search
// tests.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/test_db.hpp"
#include "embeddings/vector_blob.hpp"
#include "search/memory_record.hpp"
#include "support/memory_fixture.hpp"

namespace ormelk::search::test {

struct SearchDb {
  SearchDb() {
    auto guard = db::lock_connection(*t.db);
    testing::add_project(guard.connection(), "p");
    testing::add_project(guard.connection(), "q");
    testing::add_session(guard.connection(), "s", "p");
    testing::add_session(guard.connection(), "sq", "q");
  }

  // A memory of project "p" (session "s") unless the row says otherwise.
  std::int64_t add(testing::MemoryRow row) {
    if (row.project.empty()) row.project = "p";
    if (row.session.empty()) row.session = row.project == "q" ? "sq" : "s";
    auto guard = db::lock_connection(*t.db);
    return testing::add_memory(guard.connection(), row);
  }

  // `count` memories of project "p" titled m0, m1, ..., in one transaction.
  std::vector<std::int64_t> add_many(int count) {
    auto guard = db::lock_connection(*t.db);
    SQLite::Transaction transaction(guard.connection());
    std::vector<std::int64_t> ids;
    for (int i = 0; i < count; ++i) {
      ids.push_back(testing::add_memory(
          guard.connection(), {.project = "p", .session = "s", .title = "m" + std::to_string(i)}));
    }
    transaction.commit();
    return ids;
  }

  void embed(std::int64_t id, const std::vector<float>& values) {
    embed_bytes(id, embeddings::encode_embedding_blob(values));
  }
  void embed_bytes(std::int64_t id, const std::vector<std::uint8_t>& blob) {
    auto guard = db::lock_connection(*t.db);
    SQLite::Statement s(guard.connection(),
                        "INSERT OR REPLACE INTO memory_embeddings (memory_id, embedding) "
                        "VALUES (?, ?)");
    s.bind(1, id);
    s.bind(2, blob.data(), static_cast<int>(blob.size()));
    s.exec();
  }

  void exec(const std::string& sql) {
    auto guard = db::lock_connection(*t.db);
    guard.connection().exec(sql);
  }
  std::int64_t scalar(const std::string& sql) {
    auto guard = db::lock_connection(*t.db);
    return db::test::scalar(guard.connection(), sql);
  }

  db::test::TempDatabase t;
};

inline std::vector<std::int64_t> ids_of(const std::vector<Memory>& memories) {
  std::vector<std::int64_t> out;
  for (const Memory& m : memories) out.push_back(m.id);
  return out;
}

}  // namespace ormelk::search::test
