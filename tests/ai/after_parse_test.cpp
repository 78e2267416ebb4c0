// The in-memory title trigger: its threshold and configuration checks, and
// one job per session whether it succeeds or fails.
#include "ai/auto_trigger.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "ai/job_events.hpp"
#include "api/routes/sse.hpp"
#include "config/env_guard.hpp"
#include "ephemeral/store.hpp"
#include "runtime/runtime.hpp"
#include "support/child_groups.hpp"
#include "support/fake_claude.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::ai {
namespace {

using namespace std::chrono_literals;
using testing::FakeClaude;
using testing::TempDir;

const std::string kAllOn =
    "[ai]\nprovider = \"claude_code\"\ntitle_generation = true\nmarker_detection = true\n"
    "memory_extraction = true\nskills_discovery = true\n";

class AiEvents {
 public:
  // The sender holds the shared state rather than this object, so a job that still keeps it can
  // report after the collector is gone. The lock covers reports from runtime threads while the
  // test reads.
  model::AiEventSender sender() {
    return [state = state_](model::SharedAiEvent e) {
      std::lock_guard lock(state->mu);
      state->names.push_back(std::string(api::sse_event_name(api::ai_event_to_sse(e))));
    };
  }
  // Gives up after 3000 waits of 20 ms, about a minute, and returns what has arrived, so a missing
  // event shows as a failed comparison instead of a hang.
  std::vector<std::string> wait_for(std::size_t n) {
    for (int i = 0; i < 3000 && names().size() < n; ++i) std::this_thread::sleep_for(20ms);
    return names();
  }
  std::vector<std::string> names() {
    std::lock_guard lock(state_->mu);
    return state_->names;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> names;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class EphemeralTitleTrigger : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home.path().string());
    env.set("PATH", "");
    const auto file = home / "s1.jsonl";
    testing::write_file(file, R"({"type":"user","message":{"content":"Plan it"}})"
                              "\n");
    store->insert_ephemeral_session("s1", "p", file.string(), "claude_code", std::nullopt, 49, 10,
                                    false, false, {});
    state = std::make_shared<const AfterParseContext>(AfterParseContext{
        home / "config.toml", store::SessionStore::ephemeral(store), ai_event_sink(events.sender()),
        ormelk::testing::test_ai_queue(), nullptr});
  }
  // Returns when the trigger's coroutine ends. A title job it starts may still be running, so its
  // events have to be awaited with wait_for.
  void trigger(std::uint64_t count, const std::string& id = "s1") {
    rt.block_on(trigger_ephemeral_title(state, id, count));
  }

  TempDir home;
  config::testing::EnvGuard env;
  std::shared_ptr<ephemeral::EphemeralStore> store =
      std::make_shared<ephemeral::EphemeralStore>(10, 100);
  AiEvents events;
  SharedAfterParseContext state;
  // Declared last so that it is destroyed first, while the store, the context and the environment
  // still exist.
  runtime::Runtime rt{2};
};

TEST_F(EphemeralTitleTrigger, NothingStartsUntilEverythingFits) {
  FakeClaude fake(home / ".local/bin");
  trigger(49);  // no configuration file
  testing::write_file(home / "config.toml", "[ai]\ntitle_generation = true\n");
  trigger(49);  // no provider
  testing::write_file(home / "config.toml", kAllOn);
  // With the configuration complete, 48 is refused here and 49 is accepted below, which pins the
  // threshold at 49.
  trigger(48);            // too few messages
  trigger(60, "nobody");  // no user messages
  // A refused call must leave the mark unset, or the valid call below would be turned away too.
  EXPECT_FALSE(store->is_ephemeral_title_generated("s1"));
  EXPECT_TRUE(fake.calls().empty());

  trigger(49);
  EXPECT_TRUE(store->is_ephemeral_title_generated("s1"));
  EXPECT_EQ(events.wait_for(2), (std::vector<std::string>{"ai:title:start", "ai:title:complete"}));
  EXPECT_EQ(store->get_ephemeral_session("s1")->title, "Fake title");
  // 80 is well above the threshold, but the mark left by the first job keeps a second one from
  // starting.
  trigger(80);
  EXPECT_EQ(events.names().size(), 2u);
}

// A job that fails still marks the session: it is not tried again.
TEST_F(EphemeralTitleTrigger, AFailedJobIsNotRetried) {
  testing::write_file(home / "config.toml", kAllOn);
  trigger(49);
  EXPECT_EQ(events.wait_for(2), (std::vector<std::string>{"ai:title:start", "ai:title:error"}));
  // Installed only now: the first job failed for want of a tool, while a second attempt would
  // reach this one and leave a recorded call.
  FakeClaude fake(home / ".local/bin");
  trigger(50);
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(events.names().size(), 2u);
}

}  // namespace
}  // namespace ormelk::ai
