// In-process harness of the session route tests: a router holding only the
// session routes over a temporary database or in-memory store, requests
// answered through every layer without sockets, and fixture transcripts
// ingested through the watcher's storing path.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/http/body_stream.hpp"
#include "api/http/router.hpp"
#include "api/routes/session_routes.hpp"
#include "db/database.hpp"
#include "ephemeral/store.hpp"
#include "runtime/runtime.hpp"
#include "store/store.hpp"
#include "support/child_groups.hpp"
#include "support/temp_dir.hpp"
#include "watcher/full_parse.hpp"

namespace ormelk::testing {

// The body is already whole here, whether it came ready-made or from a source. json() parses it on
// each call and throws on anything that is not JSON.
struct SessionReply {
  unsigned status = 0;
  std::string body;
  std::string content_type;

  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// A test first ingests transcripts, which writes files below dir_ and parses them into store_,
// then reads them back with call() through a router whose state shares that store. Everything
// asynchronous runs on runtime_ and is blocked on, so each step is finished before the next
// begins.
class SessionHarness {
 public:
  enum class Mode { Database, Ephemeral };

  // Opens either a database or an in-memory store; the accessor for the other one gives null.
  // Tests that run in both modes can ask database_mode() before they use db().
  explicit SessionHarness(Mode mode) : mode_(mode) {
    if (mode == Mode::Database) {
      db_ = db::open_database(dir_ / "dovra.db");
      store_ = store::SessionStore::db(db_);
    } else {
      ephemeral_ = std::make_shared<ephemeral::EphemeralStore>(100, 10000);
      store_ = store::SessionStore::ephemeral(ephemeral_);
    }
    // store_ is copied into the state and not moved, because store() below still needs it to
    // ingest transcripts after the router is built.
    api::AppState state{
        dir_ / "config.toml",
        std::nullopt,
        runtime::make_broadcast<model::SharedAppEvent>(model::kEventChannelCapacity),
        runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity),
        ormelk::testing::test_ai_queue(),
        store_};
    router_ = std::make_unique<api::Router>(std::nullopt, api::HostNames{"127.0.0.1", "test"});
    const auto shared_state = std::make_shared<const api::AppState>(state);
    api::register_session_routes(*router_, shared_state);
  }

  Mode mode() const { return mode_; }
  bool database_mode() const { return mode_ == Mode::Database; }
  const std::shared_ptr<db::Database>& db() const { return db_; }
  const std::shared_ptr<ephemeral::EphemeralStore>& ephemeral() const { return ephemeral_; }
  const TempDir& dir() const { return dir_; }
  runtime::Runtime& runtime() { return runtime_; }

  SessionReply call(const std::string& method, const std::string& target,
                    std::optional<std::string> json_body = std::nullopt) {
    api::HttpRequest request;
    request.method = method;
    request.target = target;
    request.headers.emplace_back("Host", "127.0.0.1");
    if (json_body) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = *json_body;
    }
    // Blocks until the handler's coroutine has finished. The request is moved in, so it must not
    // be used afterwards.
    api::HttpResponse response = runtime_.block_on(router_->handle(std::move(request)));
    SessionReply reply;
    reply.status = response.status;
    // A response with a source makes its body piece by piece, and its `body` field is then not
    // used. The source is drained before the reply is returned, so tests see both kinds alike.
    reply.body = response.source ? runtime_.block_on(drain(response.source)) : response.body;
    reply.content_type = std::string(response.header("content-type").value_or(""));
    return reply;
  }

  // A body made as it is sent, made whole; short when the source fails.
  static boost::asio::awaitable<std::string> drain(std::shared_ptr<api::BodySource> source) {
    // The shared_ptr is taken by value, so the coroutine's own copy keeps the source alive while
    // it is suspended.
    std::string body;
    // size() is the announced length: with 10 bytes announced and pieces of 4, 4 and 2, the loop
    // ends after the third. An empty optional ends it early, and the short body shows the failure
    // to the test.
    while (body.size() < source->size()) {
      std::optional<std::string> piece = co_await source->next();
      if (!piece) break;
      body += *piece;
    }
    co_return body;
  }

  // The folder that plays the part of the transcript root's project folder.
  std::filesystem::path project_folder() const { return dir_ / "projects" / "-home-u-spotter"; }

  // Copies a fixture transcript into the project folder (or writes `text`
  // there) and stores it through the watcher's full parse. Gives its path.
  std::filesystem::path ingest_fixture(const std::string& file_name) {
    // Does nothing when the folder exists, so several transcripts can be ingested one after
    // another.
    std::filesystem::create_directories(project_folder());
    const std::filesystem::path target = project_folder() / file_name;
    // Overwriting lets a test ingest the same name again, for example after it has changed the
    // file in the project folder.
    std::filesystem::copy_file(fixture_folder() / file_name, target,
                               std::filesystem::copy_options::overwrite_existing);
    store(target);
    return target;
  }
  std::filesystem::path ingest_text(const std::string& session_id, const std::string& text) {
    std::filesystem::create_directories(project_folder());
    // The file's stem is later passed to the parser, so "abc" is written to "abc.jsonl" and stored
    // with "abc" again. An id with a dot keeps its earlier parts, as just the last extension is
    // cut.
    const std::filesystem::path target = project_folder() / (session_id + ".jsonl");
    write_file(target, text);
    store(target);
    return target;
  }

  static std::filesystem::path fixture_folder() {
    return std::filesystem::path(ORMELK_FIXTURES) / "transcripts" / "-home-USER-projects-spotter";
  }

 private:
  void store(const std::filesystem::path& path) {
    // Passes the path, its text form and its stem, and writes into the store the router reads. The
    // event sender is a default-constructed one, not taken from the router's state.
    auto task = watcher::parse_and_store_file(path, path.string(), path.stem().string(),
                                              "claude_code", store_, model::AppEventSender{});
    auto outcome = runtime_.block_on(std::move(task));
    // ASSERT_TRUE needs a function returning void and leaves just this one. The ingest methods
    // therefore still return their path after a failure, and the test goes on with the failure
    // recorded.
    ASSERT_TRUE(outcome.count.has_value()) << "transcript not stored: " << path;
  }

  Mode mode_;
  // Declared before the runtime, the stores and the router, so it is destroyed after them and the
  // database is closed before its folder is removed.
  TempDir dir_;
  runtime::Runtime runtime_{2};
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<ephemeral::EphemeralStore> ephemeral_;
  store::SharedSessionStore store_;
  std::unique_ptr<api::Router> router_;
};

}  // namespace ormelk::testing
