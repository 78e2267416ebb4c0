// Shared helpers of the storage tests: a database in a temporary folder and
// small query shorthands.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::db::test {

// A freshly opened database in its own temporary folder.
struct TempDatabase {
  ormelk::testing::TempDir dir;
  std::shared_ptr<Database> db = open_database(dir / "dovra.db");

  // Runs `f` with the locked writer connection; its value.
  template <class F>
  auto with(F f) const {
    auto guard = lock_connection(*db);
    return f(guard.connection());
  }
};

// Every reader taken, as searches that run long would take them: each one's
// lock, held by blocking code, and each one's turns in its queue, held by
// jobs of asynchronous callers.
struct HeldReaders {
  explicit HeldReaders(const Database& db) {
    for (const auto& reader : db.readers) {
      locks.push_back(reader->lock());
      while (auto turn = reader->queue().try_acquire()) turns.push_back(std::move(*turn));
    }
  }
  void release() {
    locks.clear();
    turns.clear();
  }
  std::vector<ConnectionGuard> locks;
  std::vector<runtime::AsyncSemaphore::Permit> turns;
};

// Every value of column 0, as text ("NULL" for NULL).
inline std::vector<std::string> column0(SQLite::Database& c, const std::string& sql) {
  SQLite::Statement s(c, sql);
  std::vector<std::string> out;
  while (s.executeStep()) {
    out.push_back(s.getColumn(0).isNull() ? "NULL" : s.getColumn(0).getString());
  }
  return out;
}

inline std::int64_t scalar(SQLite::Database& c, const std::string& sql) {
  SQLite::Statement s(c, sql);
  if (!s.executeStep()) return -999;
  return s.getColumn(0).getInt64();
}

// FTS5 'integrity-check' of `table`; true when clean.
inline bool fts_intact(SQLite::Database& c, const std::string& table) {
  return c.tryExec("INSERT INTO " + table + "(" + table + ") VALUES ('integrity-check')") ==
         SQLITE_OK;
}

}  // namespace ormelk::db::test
