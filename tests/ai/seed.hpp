// Rows for the AI tests: a database in a temporary folder with projects,
// sessions and messages written directly, and a collector of AI reports.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/job_events.hpp"
#include "db/connection.hpp"
#include "db/database.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::ai::test {

class SeededDb {
 public:
  // The members are initialised before this body runs, so the database is already open when exec
  // locks its writer.
  SeededDb() {
    exec(
        "INSERT INTO projects (id, name, folder_path, created_at, updated_at) "
        "VALUES ('p1', 'p', '/p', '2024-01-01T00:00:00+00:00', "
        "'2024-01-01T00:00:00+00:00')");
  }

  const std::shared_ptr<db::Database>& db() const { return db_; }

  void exec(const std::string& sql) {
    db::ConnectionGuard guard = db_->writer->lock();
    guard->exec(sql);
  }
  std::string text(const std::string& sql) {
    db::ConnectionGuard guard = db_->writer->lock();
    SQLite::Statement s(guard.connection(), sql);
    if (!s.executeStep()) return "<none>";
    return s.getColumn(0).isNull() ? "NULL" : s.getColumn(0).getString();
  }

  // A session of project p1 with `count` messages and the given columns
  // (SQL values, "NULL" allowed).
  void session(const std::string& id, long count, const std::string& created_at = "2024-01-01",
               const std::string& extra_columns = "", const std::string& extra_values = "") {
    // Sets only the stored counter; message rows must be added through message(). Extra columns
    // and values are appended directly, so each string has to begin with a comma.
    exec(
        "INSERT INTO sessions (id, project_id, file_path, ai_tool, message_count, created_at, "
        "indexed_at" +
        extra_columns + ") VALUES ('" + id + "', 'p1', '/p/" + id +
        ".jsonl', "
        "'claude_code', " +
        std::to_string(count) + ", '" + created_at + "', '" + created_at + "'" + extra_values +
        ")");
  }
  void message(const std::string& session, long seq, const std::string& role,
               const std::string& preview_sql) {
    // The preview is pasted as SQL, so text needs its own quotes, while role and session are
    // quoted here.
    exec(
        "INSERT INTO session_messages (session_id, sequence_num, role, content_preview, "
        "timestamp) VALUES ('" +
        session + "', " + std::to_string(seq) + ", '" + role + "', " + preview_sql +
        ", '2024-01-01T00:00:00+00:00')");
  }

 private:
  // Declared before db_, whose initialiser needs the path. Destruction runs in reverse, so this
  // object's hold on the database ends before the folder goes.
  testing::TempDir dir_;
  std::shared_ptr<db::Database> db_ = db::open_database(dir_ / "dovra.db");
};

// Collects reports as "title:start:<id>", "title:complete:<id>:<title>",
// "title:error:<id>:<text>", "memory:complete:<id>:<count>", ...
class Reports {
 public:
  AiEventSink sink() const {
    // The callback holds its own share of the state, so it may still be called after the Reports
    // object is gone.
    return [state = state_](AiJobEvent e) {
      // Indexed by the numeric value of the enumerators, so the order here must match theirs.
      static const char* jobs[] = {"title", "memory", "skill"};
      static const char* stages[] = {"start", "complete", "error"};
      std::string line = std::string(jobs[static_cast<int>(e.job)]) + ":" +
                         stages[static_cast<int>(e.stage)] + ":" + e.session_id;
      const bool has_text = e.stage == AiJobEvent::Stage::Error ||
                            (e.job == AiJob::Title && e.stage == AiJobEvent::Stage::Complete);
      if (has_text) {
        line += ":" + e.text;
      } else if (e.stage == AiJobEvent::Stage::Complete) {
        line += ":" + std::to_string(e.count);
      }
      // The line is built before locking; the mutex covers only the shared list, as reports can
      // come from other threads.
      std::lock_guard lock(state->mu);
      state->lines.push_back(std::move(line));
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(state_->mu);
    return state_->lines;
  }
  // The reports once there are at least `n`, polling up to 60 seconds.
  std::vector<std::string> wait_for(std::size_t n) const {
    // On timeout this returns what has arrived, possibly fewer than n, so callers must check the
    // size. The lock is not held while sleeping.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lines().size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines();
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ormelk::ai::test
