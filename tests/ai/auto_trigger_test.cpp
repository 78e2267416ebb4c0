/*
 * Checks when a growing session starts background title, memory and skill jobs, and what those
 * jobs report and store. The fixture writes a configuration file, seeds a database and runs
 * auto_trigger_session to its end; the jobs run on and send their outcome to a shared report list,
 * which the tests poll. Two thresholds are at work: a gate that records the count it last passed
 * at, kept in the AutoTrigger, and a separate minimum for titles. A fake tool has to be installed
 * under the temporary home before the call whose job should find it.
 */
#include "ai/auto_trigger.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <atomic>

#include "ai/seed.hpp"
#include "config/env_guard.hpp"
#include "runtime/runtime.hpp"
#include "support/child_groups.hpp"
#include "support/fake_claude.hpp"

namespace ormelk::ai {
namespace {

using test::Reports;
using test::SeededDb;
using namespace std::chrono_literals;

// A recorded count below 10 passes once the new count reaches 10, so 5 -> 12 passes with a rise of
// only 7. From 10 on a rise of 50 is needed: 10 -> 59 is 49 and fails, 10 -> 60 passes. A count
// below the recorded one, as in 120 -> 30, passes at once.
TEST(MemorySkillGate, TenThenEveryFiftyAndAnyDrop) {
  struct Case {
    std::uint64_t recorded, count;
    bool passes;
  } cases[] = {{0, 9, false},    {0, 10, true},   {10, 59, false}, {10, 60, true},
               {60, 109, false}, {120, 30, true}, {5, 12, true},   {9, 10, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(memory_skill_gate_passes(c.recorded, c.count), c.passes)
        << c.recorded << " -> " << c.count;
  }
}

// The storage key has to stand before the [ai] header, since TOML assigns every key after a table
// header to that table.
std::string all_on(const std::string& storage = "db", bool extractions = true) {
  const char* on = extractions ? "true" : "false";
  return "storage = \"" + storage +
         "\"\n[ai]\nprovider = \"claude_code\"\ntitle_generation = true\nmarker_detection = "
         "true\nmemory_extraction = " +
         on + "\nskills_discovery = " + on + "\n";
}

// Everything but memory and skill extraction, for the title cases.
std::string titles_on() { return all_on("db", false); }

class AutoTriggerTest : public ::testing::Test {
 protected:
  // An empty PATH and a temporary HOME keep a tool installed on the machine from being found. Only
  // three messages are stored for s1, whatever count a test later passes to trigger; extraction
  // goes by the stored ones.
  void SetUp() override {
    env.set("HOME", home.path().string());
    env.set("PATH", "");
    db.session("s1", 30);
    for (int i = 1; i <= 3; ++i) db.message("s1", i, "user", "'ask " + std::to_string(i) + "'");
    config(all_on());
  }
  void config(const std::string& text) { testing::write_file(home / "config.toml", text); }
  AutoTrigger make() {
    return new_auto_trigger(home / "config.toml", db.db(), reports.sink(), queue);
  }
  // Blocks until the call itself is over, which keeps the pointer to `t` valid. A job it spawned
  // may still be running then, so tests wait for its reports.
  void trigger(AutoTrigger& t, const std::string& id, std::uint64_t count) {
    rt.block_on(auto_trigger_session(&t, id, count));
  }
  // None means the gate has never passed for this session.
  std::optional<std::uint64_t> recorded(const AutoTrigger& t, const std::string& id) {
    auto it = t.last_triggered.find(id);
    if (it == t.last_triggered.end()) return std::nullopt;
    return it->second;
  }

  testing::TempDir home;
  config::testing::EnvGuard env;
  SeededDb db;
  Reports reports;
  AiTaskQueue queue = ormelk::testing::test_ai_queue();
  // Last member, so it is destroyed first, before the queue, reports and database used by its
  // jobs.
  runtime::Runtime rt{2};
};

// With no usable configuration, no provider or every switch off, the gate is not recorded at all.
// With only markers on it records 30, yet no job reports anything.
TEST_F(AutoTriggerTest, ConfigurationDecidesWhetherAnythingHappens) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
    std::optional<std::uint64_t> recorded;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"bad TOML", "[ai\n", std::nullopt},
      {"no provider",
       "[ai]\ntitle_generation = true\nmemory_extraction = true\nskills_discovery = true\n",
       std::nullopt},
      {"all switches off",
       "[ai]\nprovider = \"x\"\ntitle_generation = false\nmarker_detection = false\n"
       "memory_extraction = false\nskills_discovery = false\n",
       std::nullopt},
      {"only markers",
       "[ai]\nprovider = \"x\"\ntitle_generation = false\nmarker_detection = true\n"
       "memory_extraction = false\nskills_discovery = false\n",
       30},
  };
  for (const auto& c : cases) {
    // SetUp and the previous case leave a file behind, which would spoil the case without one.
    std::filesystem::remove(home / "config.toml");
    if (c.file) config(*c.file);
    AutoTrigger t = make();
    trigger(t, "s1", 30);
    EXPECT_EQ(recorded(t, "s1"), c.recorded) << c.name;
  }
  EXPECT_TRUE(reports.lines().empty());
}

TEST_F(AutoTriggerTest, GateRecordsTheCountItPassedAt) {
  config(
      "[ai]\nprovider = \"x\"\ntitle_generation = false\nmarker_detection = true\n"
      "memory_extraction = false\nskills_discovery = false\n");
  AutoTrigger t = make();
  // The steps build on each other: 59 is 49 above the recorded 10 and leaves it alone, 60 replaces
  // it, and the drop to 30 is recorded as the new base.
  std::pair<std::uint64_t, std::optional<std::uint64_t>> steps[] = {
      {9, std::nullopt}, {10, 10}, {59, 10}, {60, 60}, {30, 30}};
  for (const auto& [count, expected] : steps) {
    trigger(t, "s1", count);
    EXPECT_EQ(recorded(t, "s1"), expected) << count;
  }
  trigger(t, "unknown-session", 12);
  EXPECT_EQ(recorded(t, "unknown-session"), 12u);
}

TEST_F(AutoTriggerTest, TitleJobFromTwentyFiveMessagesWhenNoTitleYet) {
  testing::FakeClaude fake(home / ".local/bin");
  fake.reply({{"stdout", "  \"Ask three things\"  "}});
  config(titles_on());
  // Each of these sessions has one flag set, title_edited or title_ai_generated, and either is
  // enough to keep the title job away.
  db.session("edited", 40, "2024-01-01", ", title_edited", ", 1");
  db.session("done", 40, "2024-01-01", ", title_ai_generated", ", 1");
  AutoTrigger t = make();
  trigger(t, "s1", 24);
  trigger(t, "edited", 40);
  trigger(t, "done", 40);
  trigger(t, "nobody", 40);
  EXPECT_EQ(recorded(t, "nobody"), 40u);  // the gate is still evaluated
  // The call with 24 already passed the gate, so 25 is a rise of just one. The title job starts
  // all the same: its minimum does not depend on the gate.
  trigger(t, "s1", 25);
  EXPECT_EQ(reports.wait_for(2),
            (std::vector<std::string>{"title:start:s1", "title:complete:s1:Ask three things"}));
  // The spaces and quotation marks around the tool's reply are stripped before the title is
  // stored.
  EXPECT_EQ(db.text("SELECT title || '|' || title_ai_generated FROM sessions WHERE id = 's1'"),
            "Ask three things|1");
  EXPECT_EQ(reports.lines().size(), 2u);
}

// Memory and skill extraction are switched on in this file too, but the expected reports are those
// of the title job alone.
TEST_F(AutoTriggerTest, EphemeralStorageInTheFileStillTitles) {
  testing::FakeClaude fake(home / ".local/bin");
  config(all_on("ephemeral"));
  AutoTrigger t = make();
  trigger(t, "s1", 30);
  EXPECT_EQ(recorded(t, "s1"), 30u);
  EXPECT_EQ(reports.wait_for(2),
            (std::vector<std::string>{"title:start:s1", "title:complete:s1:Fake title"}));
}

TEST_F(AutoTriggerTest, FailuresEndInOneTitleError) {
  config(titles_on());
  AutoTrigger t = make();
  trigger(t, "s1", 30);  // no tool installed
  EXPECT_EQ(
      reports.wait_for(2),
      (std::vector<std::string>{"title:start:s1", "title:error:s1:Claude Code CLI not installed"}));

  testing::FakeClaude fake(home / ".local/bin");
  db.exec(
      "CREATE TRIGGER no_titles BEFORE UPDATE OF title ON sessions BEGIN "
      "SELECT RAISE(ABORT, 'titles are frozen'); END");
  // The failed first job left s1 without a title, so one more message is enough for another
  // attempt. This time the tool answers and the database refuses the update.
  trigger(t, "s1", 31);
  auto lines = reports.wait_for(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "title:error:s1:Failed to store title: titles are frozen");
  // The flag has to stay 0, because a set flag would rule out later title jobs, as it does for the
  // session "done" above.
  EXPECT_EQ(db.text("SELECT title_ai_generated FROM sessions WHERE id = 's1'"), "0");
}

// While all three permits are held the call waits; a freed permit lets it
// spawn the job and return.
TEST_F(AutoTriggerTest, WaitsForAPermit) {
  testing::FakeClaude fake(home / ".local/bin");
  std::vector<AiTaskPermit> held;
  for (int i = 0; i < 3; ++i) held.push_back(rt.block_on(acquire_ai_permit(queue)));
  config(titles_on());
  AutoTrigger t = make();
  std::atomic<bool> done{false};
  // Spawned instead of run through trigger, which would block the very thread that has to release
  // a permit.
  boost::asio::co_spawn(rt.executor(), auto_trigger_session(&t, "s1", 30),
                        [&](std::exception_ptr) { done = true; });
  // Gives a call that ignored the permits time to finish or report, which the next two checks
  // would notice.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(reports.lines().empty());
  held.pop_back();
  EXPECT_EQ(reports.wait_for(2).size(), 2u);
  // The completion handler writes to the local `done`, so the test waits for it, up to a minute,
  // before leaving the scope.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(done.load());
}

// With memory extraction on, the call also takes a permit for the memory
// job, which reports like the title job does.
TEST_F(AutoTriggerTest, MemoryJobReportsItsOutcome) {
  config(
      "[ai]\nprovider = \"x\"\ntitle_generation = false\nmarker_detection = false\n"
      "memory_extraction = true\nskills_discovery = false\n");
  AutoTrigger t = make();
  trigger(t, "s1", 30);  // no tool installed
  EXPECT_EQ(reports.wait_for(2),
            (std::vector<std::string>{"memory:start:s1",
                                      "memory:error:s1:Claude Code CLI not installed"}));

  testing::FakeClaude fake(home / ".local/bin");
  fake.reply({{"stdout", "[]"}});
  // 80 is 50 above the 30 of the first call, so the gate passes again. The job then counts stored
  // messages rather than using the 80, and finds 3.
  trigger(t, "s1", 80);  // 3 messages stored: too few
  auto lines = reports.wait_for(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "memory:error:s1:Not enough messages for extraction (3 < 25)");

  // Adds 22 messages to the 3 from SetUp, which reaches the minimum of 25 exactly.
  for (int i = 4; i <= 25; ++i) db.message("s1", i, "assistant", "'answer'");
  trigger(t, "s1", 130);
  lines = reports.wait_for(6);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5], "memory:complete:s1:0");
  // The extraction time is stored even though the tool's empty list gave no memories.
  EXPECT_NE(db.text("SELECT memories_extracted_at FROM sessions WHERE id = 's1'"), "NULL");
}

// Skill discovery on: the skill job follows the same pattern, and its count
// is that of the skills stored.
TEST_F(AutoTriggerTest, SkillJobReportsItsOutcome) {
  config(
      "[ai]\nprovider = \"x\"\ntitle_generation = false\nmarker_detection = false\n"
      "memory_extraction = false\nskills_discovery = true\n");
  AutoTrigger t = make();
  testing::FakeClaude fake(home / ".local/bin");
  fake.reply({{"stdout", R"([{"name":"n","description":"d","steps":[]}])"}});
  trigger(t, "s1", 30);
  EXPECT_EQ(reports.wait_for(2),
            (std::vector<std::string>{
                "skill:start:s1", "skill:error:s1:Not enough messages for extraction (3 < 25)"}));

  // Brings the stored messages to 25, and the count of 80 below is the rise of 50 that the gate
  // asks for.
  for (int i = 4; i <= 25; ++i) db.message("s1", i, "assistant", "'answer'");
  trigger(t, "s1", 80);
  auto lines = reports.wait_for(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "skill:complete:s1:1");
  EXPECT_EQ(db.text("SELECT name FROM skills"), "n");
}

}  // namespace
}  // namespace ormelk::ai
