// A small database for the context answers: one project "/work/web" (named
// web) with sessions and memories written straight into the tables, and
// SQL shorthands for set-ups and checks.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::testing {

// One row for ContextSeed::memory, with defaults so that a test names only the fields it is about.
// The seed's constructor adds projects but no session, so the default "s1" has a row only once
// session("s1", ...) has been called.
struct ContextMemory {
  std::string session = "s1";
  std::string type = "fact";
  std::string title = "title";
  std::string content = "content";
  // Left empty, this is stored as SQL NULL, which differs from an empty string.
  std::optional<std::string> context{};
  std::string tags = "[]";
  double confidence = 0.5;
  std::string extracted_at = "2026-01-01T00:00:00+00:00";
  std::string state = "new";
  std::string project = "p1";
};

class ContextSeed {
 public:
  ContextSeed() {
    exec(
        "INSERT INTO projects (id, name, folder_path, created_at, updated_at) VALUES "
        "('p1', 'web', '/work/web', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00'),"
        "('p2', 'api', '/work/api', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  }

  std::shared_ptr<db::Database> db() const { return db_; }

  // The file path is derived from the id, so "s1" gives "/t/s1.jsonl", and created_at also fills
  // indexed_at.
  void session(const std::string& id, const std::string& created_at,
               const std::string& project = "p1") {
    auto guard = db::lock_connection(*db_);
    SQLite::Statement s(guard.connection(),
                        "INSERT INTO sessions (id, project_id, file_path, ai_tool, message_count, "
                        "created_at, indexed_at) VALUES (?, ?, ?, 'claude-code', 0, ?, ?)");
    s.bind(1, id);
    s.bind(2, project);
    s.bind(3, "/t/" + id + ".jsonl");
    s.bind(4, created_at);
    s.bind(5, created_at);
    s.exec();
  }

  std::int64_t memory(const ContextMemory& m) {
    auto guard = db::lock_connection(*db_);
    SQLite::Statement s(
        guard.connection(),
        "INSERT INTO memories (project_id, session_id, memory_type, title, content, "
        "context, tags, confidence, extracted_at, state) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, m.project);
    s.bind(2, m.session);
    s.bind(3, m.type);
    s.bind(4, m.title);
    s.bind(5, m.content);
    if (m.context) {
      s.bind(6, *m.context);
    } else {
      // A bind with the index alone binds NULL.
      s.bind(6);
    }
    s.bind(7, m.tags);
    s.bind(8, m.confidence);
    s.bind(9, m.extracted_at);
    s.bind(10, m.state);
    s.exec();
    // The row id belongs to the connection, so it is read while the guard is still held: an insert
    // made in between would change it.
    return guard->getLastInsertRowid();
  }

  void exec(const std::string& sql) { db::lock_connection(*db_)->exec(sql); }

  // Reads the first column of each row as text, in the order the query gives. NULL becomes the
  // word "NULL", so a stored text "NULL" looks the same here.
  std::vector<std::string> column(const std::string& sql) {
    auto guard = db::lock_connection(*db_);
    SQLite::Statement s(guard.connection(), sql);
    std::vector<std::string> out;
    while (s.executeStep()) {
      out.push_back(s.getColumn(0).isNull() ? "NULL" : s.getColumn(0).getString());
    }
    return out;
  }

  // access_count of every memory, by id.
  std::vector<std::string> access_counts() {
    // Memory 7 read twice gives "7:2".
    return column("SELECT id || ':' || access_count FROM memories ORDER BY id");
  }

 private:
  // Declared before db_ because db_ opens its file inside this folder. Members are destroyed in
  // reverse order, so the seed lets go of the database before the folder object goes.
  TempDir dir_;
  std::shared_ptr<db::Database> db_ = db::open_database(dir_ / "dovra.db");
};

}  // namespace ormelk::testing
