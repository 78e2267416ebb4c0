// In-process harness of the AI session routes (title, memories, skills,
// markers) and the export routes: every layer of the
// router over a temporary database, a fake `claude` found through a
// temporary HOME (PATH empty), the AI events read from the channel the event
// stream subscribes to, and the "[markers] ..." lines collected.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "ai_event_log.hpp"
#include "api/routes/ai_routes.hpp"
#include "api/routes/export_routes.hpp"
#include "api/routes/marker_routes.hpp"
#include "api/routes/memory_routes.hpp"
#include "api/routes/session_routes.hpp"
#include "api/routes/skill_routes.hpp"
#include "api/routes/sse.hpp"
#include "config/env_guard.hpp"
#include "db/test_db.hpp"
#include "runtime/runtime.hpp"
#include "support/child_groups.hpp"
#include "support/fake_claude.hpp"
#include "support/memory_fixture.hpp"

namespace ormelk::api::ai_route_testing {

using nlohmann::json;
using namespace std::chrono_literals;

inline const std::string kMarkersOn =
    "[ai]\nprovider = \"claude_code\"\ntitle_generation = false\nmarker_detection = true\n"
    "memory_extraction = false\nskills_discovery = false\n";

struct AiReply {
  unsigned status = 0;
  std::string body;
  std::string content_type;
};

inline std::string error_body(const std::string& text) { return json{{"error", text}}.dump(); }

class AiRouteHarness {
 public:
  // With `own_console` the marker jobs write to this harness's lines, else
  // to the process's standard output and error.
  explicit AiRouteHarness(bool own_console = true) {
    env_.set("HOME", home_.path().string());
    env_.set("PATH", "");
    AppState state{home_ / "config.toml",
                   std::nullopt,
                   runtime::make_broadcast<model::SharedAppEvent>(model::kEventChannelCapacity),
                   ai_events_,
                   ormelk::testing::test_ai_queue(),
                   store::SessionStore::db(t_.db)};
    queue_ = state.ai_queue;
    router_ = std::make_unique<Router>(std::nullopt, HostNames{"127.0.0.1", "test"});
    auto lines = lines_;
    ai::ConsoleSink sink = [lines](ai::ConsoleStream s, std::string_view line) {
      std::lock_guard lock(lines->mu);
      lines->text[s == ai::ConsoleStream::Out ? 0 : 1] += std::string(line) + "\n";
    };
    const auto shared_state = std::make_shared<const AppState>(state);
    register_marker_routes(*router_, shared_state,
                           own_console ? std::move(sink) : ai::process_console());
    register_export_routes(*router_, shared_state);
    register_session_routes(*router_, shared_state);
    register_ai_routes(*router_, shared_state);
    register_memory_routes(*router_, shared_state);
    register_skill_routes(*router_, shared_state);
    config(kMarkersOn);
    auto guard = db::lock_connection(*t_.db);
    ormelk::testing::add_project(guard.connection(), "p");
  }

  void config(const std::string& text) { ormelk::testing::write_file(home_ / "config.toml", text); }
  const std::filesystem::path& home() const { return home_.path(); }
  ai::AiTaskQueue queue() const { return queue_; }

  template <class F>
  auto exec(F f) {
    auto guard = db::lock_connection(*t_.db);
    return f(guard.connection());
  }
  std::vector<std::string> rows(const std::string& sql) {
    return exec([&](SQLite::Database& c) { return db::test::column0(c, sql); });
  }

  AiReply call(const std::string& method, const std::string& target,
               std::optional<std::string> body = std::nullopt) {
    HttpResponse response = ai_route_test::route_request(rt_, *router_, method, target, body);
    return {response.status, response.body,
            std::string(response.header("content-type").value_or(""))};
  }

  // The AI events sent so far as "name data" lines, waiting up to a minute
  // for at least `n`.
  std::vector<std::string> events(std::size_t n) { return events_.events(n); }

  // The collected console lines of standard output / standard error.
  std::string out() const { return lines(0); }
  std::string err() const { return lines(1); }

 private:
  struct Lines {
    std::mutex mu;
    std::string text[2];
  };
  std::string lines(int i) const {
    std::lock_guard lock(lines_->mu);
    return lines_->text[i];
  }

  ormelk::testing::TempDir home_;
  config::testing::EnvGuard env_;
  db::test::TempDatabase t_;
  AiEventChannel ai_events_ =
      runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity);
  ai_route_test::AiEventLog events_{ai_events_};
  ai::AiTaskQueue queue_ = ormelk::testing::test_ai_queue();
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::unique_ptr<Router> router_;
  runtime::Runtime rt_{2};
};

// The fake's runs of the tool itself (its "--version" probes left out).
inline std::vector<json> tool_runs(const ormelk::testing::FakeClaude& fake) {
  std::vector<json> runs;
  for (auto& call : fake.calls()) {
    if (call["argv"].size() > 2) runs.push_back(call);
  }
  return runs;
}

}  // namespace ormelk::api::ai_route_testing
