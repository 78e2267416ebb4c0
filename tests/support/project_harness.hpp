// In-process harness of the project route tests: a router holding only the
// project routes over a temporary database or in-memory store, requests
// answered through every layer without sockets, and direct SQL on the
// writer connection for fixtures and checks.
#pragma once

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "api/http/router.hpp"
#include "api/routes/project_routes.hpp"
#include "db/connection.hpp"
#include "db/database.hpp"
#include "ephemeral/store.hpp"
#include "runtime/runtime.hpp"
#include "store/store.hpp"
#include "support/child_groups.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::testing {

// A response reduced to what the tests compare. json() parses the body anew on each call and
// throws when it is not valid JSON.
struct ProjectReply {
  unsigned status = 0;
  std::string body;
  std::string content_type;

  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class ProjectHarness {
 public:
  enum class Mode { Database, Ephemeral };

  // Fills either db_ or ephemeral_ according to the mode and leaves the other null. The router's
  // state gets a store over that same object, so rows written directly and requests made through
  // call() see the same data.
  explicit ProjectHarness(Mode mode) {
    store::SharedSessionStore store;
    if (mode == Mode::Database) {
      db_ = db::open_database(dir_ / "dovra.db");
      store = store::SessionStore::db(db_);
    } else {
      ephemeral_ = std::make_shared<ephemeral::EphemeralStore>(100, 1000);
      store = store::SessionStore::ephemeral(ephemeral_);
    }
    api::AppState state{
        dir_ / "config.toml",
        std::nullopt,
        runtime::make_broadcast<model::SharedAppEvent>(model::kEventChannelCapacity),
        runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity),
        ormelk::testing::test_ai_queue(),
        std::move(store)};
    router_ = std::make_unique<api::Router>(std::nullopt, api::HostNames{"127.0.0.1", "test"});
    const auto shared_state = std::make_shared<const api::AppState>(state);
    api::register_project_routes(*router_, shared_state);
  }

  // Null in Ephemeral mode, just as ephemeral() is null in Database mode. The SQL helpers below
  // dereference db_, so they need Database mode.
  const std::shared_ptr<db::Database>& db() const { return db_; }
  const std::shared_ptr<ephemeral::EphemeralStore>& ephemeral() const { return ephemeral_; }
  const TempDir& dir() const { return dir_; }

  // Builds the request by hand and blocks until the router's coroutine has finished, so the reply
  // is complete on return. The body is sent as given, without a check, which lets a test send
  // malformed JSON.
  ProjectReply call(const std::string& method, const std::string& target,
                    std::optional<std::string> json_body = std::nullopt) {
    api::HttpRequest request;
    request.method = method;
    request.target = target;
    request.headers.emplace_back("Host", "127.0.0.1");
    // An empty string still counts as a body and gets the Content-Type header; leaving the
    // argument out sends neither.
    if (json_body) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = *json_body;
    }
    api::HttpResponse response = runtime_.block_on(router_->handle(std::move(request)));
    ProjectReply reply;
    reply.status = response.status;
    reply.body = response.body;
    // A missing header becomes an empty string, so it cannot be told from an empty one.
    reply.content_type = std::string(response.header("content-type").value_or(""));
    return reply;
  }

  // Runs SQL on the writer connection (foreign keys on).
  void exec(const std::string& sql) {
    // The guard lives until the method returns, so the writer connection is held for this one
    // statement list and not across a later call().
    db::ConnectionGuard guard = db_->writer->lock();
    guard.connection().exec(sql);
  }
  // Column 0 of the first row as text ("NULL" for NULL, "" for no row).
  std::string text(const std::string& sql) {
    db::ConnectionGuard guard = db_->writer->lock();
    SQLite::Statement statement(guard.connection(), sql);
    if (!statement.executeStep()) return "";
    // A column holding the text 'NULL' looks the same as SQL NULL here, and an empty text looks
    // the same as no row.
    return statement.getColumn(0).isNull() ? "NULL" : statement.getColumn(0).getString();
  }
  std::int64_t scalar(const std::string& sql) {
    db::ConnectionGuard guard = db_->writer->lock();
    SQLite::Statement statement(guard.connection(), sql);
    // -999 marks a query without rows, such as a lookup of a deleted id. SQL NULL reads as 0 in
    // SQLite, while a COUNT(*) has a row even when nothing matches.
    if (!statement.executeStep()) return -999;
    return statement.getColumn(0).getInt64();
  }

  // A projects row with fixed stamps.
  void add_project(const std::string& id, const std::string& folder, const std::string& updated_at,
                   const std::string& name = "p") {
    // Values are bound, so quotes in names or folders need no escaping; bind positions start at 1.
    // Just updated_at is the caller's choice, which lets a test fix the order of projects by time.
    db::ConnectionGuard guard = db_->writer->lock();
    SQLite::Statement statement(guard.connection(),
                                "INSERT INTO projects (id, name, folder_path, created_at, "
                                "updated_at) VALUES (?, ?, ?, '2025-01-01T00:00:00+00:00', ?)");
    statement.bind(1, id);
    statement.bind(2, name);
    statement.bind(3, folder);
    statement.bind(4, updated_at);
    statement.exec();
  }

 private:
  // Members are destroyed in reverse order: the router and its state go first, then the stores and
  // the runtime, and the folder last. Moving dir_ down would delete the database file while it is
  // still open.
  TempDir dir_;
  runtime::Runtime runtime_{2};
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<ephemeral::EphemeralStore> ephemeral_;
  std::unique_ptr<api::Router> router_;
};

}  // namespace ormelk::testing
