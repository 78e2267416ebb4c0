// The fixture of the session-route tests that need the database: two fixture
// transcripts stored, and SQL on the writer for set-ups and checks.
#pragma once

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "db/connection.hpp"
#include "support/session_harness.hpp"

namespace ormelk::api::routes_test {

using testing::SessionHarness;

// The ids are also the fixture file names without their extension, which SetUp relies on.
inline const std::string kSession = "55604662-cf2a-4331-851a-ec234028f8ca";
inline const std::string kOther = "d6e0bada-1959-4eec-a9d2-0bfade768d8f";

class SessionDbRoutes : public ::testing::Test {
 protected:
  // The test framework builds a new fixture object per test, so each test starts with its own
  // harness.
  SessionHarness h{SessionHarness::Mode::Database};
  std::filesystem::path transcript;

  void SetUp() override {
    transcript = h.ingest_fixture(kSession + ".jsonl");
    h.ingest_fixture(kOther + ".jsonl");
  }
  // The lock is released on return, so a test can call a route straight afterwards.
  void sql(const std::string& statement) {
    db::ConnectionGuard guard = h.db()->writer->lock();
    guard->exec(statement);
  }
  // Gives -999 when there is no row. A NULL reads as 0, so the two can't be told apart here.
  std::int64_t scalar(const std::string& statement) {
    db::ConnectionGuard guard = h.db()->writer->lock();
    SQLite::Statement s(guard.connection(), statement);
    return s.executeStep() ? s.getColumn(0).getInt64() : -999;
  }
  std::string text(const std::string& statement) {
    db::ConnectionGuard guard = h.db()->writer->lock();
    SQLite::Statement s(guard.connection(), statement);
    return s.executeStep() ? s.getColumn(0).getString() : "<none>";
  }
  // Starts with a space, to be appended to a statement on a table that has a session_id column.
  std::string where_session() const { return " WHERE session_id = '" + kSession + "'"; }
  // This insert is a command to the full-text index and adds no row. tryExec returns the error
  // code of a failed check instead of throwing.
  bool fts_intact() {
    db::ConnectionGuard guard = h.db()->writer->lock();
    return guard->tryExec(
               "INSERT INTO session_messages_fts(session_messages_fts) VALUES "
               "('integrity-check')") == SQLITE_OK;
  }
};

}  // namespace ormelk::api::routes_test
