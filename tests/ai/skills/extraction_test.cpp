// The skill extraction's database steps and the whole run, over a
// temporary database with a stand-in AI tool.
#include "ai/skills/extraction.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/skills/steps.hpp"
#include "base/time.hpp"
#include "db/test_db.hpp"
#include "support/memory_fixture.hpp"
#include "support/stderr_tap.hpp"

namespace ormelk::ai {
namespace skill_extraction_test {

using namespace ormelk::testing;
using db::test::column0;
using db::test::scalar;

// Stands in for the command line tool and records how it was called. The counters are atomic and
// the last call is behind a mutex because one test drives two extractions from two threads. The
// members installed and reply have no guard, so set them before a run starts.
struct FakeTool {
  bool installed = true;
  AiText reply = AiText::answer("[]");
  std::atomic<int> checks{0};
  std::atomic<int> runs{0};
  std::mutex mu;  // guards prompt and timeout
  std::string prompt;
  std::chrono::milliseconds timeout{0};
};

// Takes the shared pointer by value: the parameter is copied into the coroutine's frame and keeps
// the tool alive until it finishes.
boost::asio::awaitable<AiCliStatus> fake_check(std::shared_ptr<FakeTool> tool) {
  ++tool->checks;
  AiCliStatus status;
  if (tool->installed) {
    status.path = "/fake/claude";
    status.installed = true;
  }
  co_return status;
}

boost::asio::awaitable<AiText> fake_run(std::shared_ptr<FakeTool> tool, std::string prompt,
                                        std::chrono::milliseconds timeout) {
  ++tool->runs;
  // Held until the coroutine returns. There is no co_await in between, so the mutex is released on
  // the thread that locked it.
  std::lock_guard lock(tool->mu);
  tool->prompt = std::move(prompt);
  tool->timeout = timeout;
  co_return tool->reply;
}

// The lambdas are plain functions that pass their captured pointer to a coroutine as an argument.
// The coroutine thus does not depend on the lambda object, which may be gone before it ends.
SkillTools tools_for(const std::shared_ptr<FakeTool>& tool) {
  SkillTools tools;
  tools.check_cli = [tool] { return fake_check(tool); };
  tools.run_cli = [tool](AiCliStatus, std::string prompt, std::chrono::milliseconds t) {
    return fake_run(tool, std::move(prompt), t);
  };
  return tools;
}

// Inserts a skill directly, with steps and a confidence that the replies in these tests do not
// use, so a test can see whether a stored skill was overwritten. It adds no row to skill_sessions.
std::int64_t add_skill(SQLite::Database& c, const std::string& project, const std::string& session,
                       const std::string& name, const std::string& description) {
  SQLite::Statement s(c,
                      "INSERT INTO skills (project_id, session_id, name, description, steps, "
                      "confidence, extracted_at) VALUES (?, ?, ?, ?, '[\"old\"]', 0.5, "
                      "'2026-01-01T00:00:00+00:00')");
  s.bind(1, project);
  s.bind(2, session);
  s.bind(3, name);
  s.bind(4, description);
  s.exec();
  return c.getLastInsertRowid();
}

// Leaves out the confidence, so the default of 0.9 applies. Name and description are pasted
// without escaping and must hold no quotes or backslashes.
std::string skill_json(const std::string& name, const std::string& description) {
  return R"({"name":")" + name + R"(","description":")" + description +
         R"(","steps":["one","two"]})";
}

class SkillExtraction : public ::testing::Test {
 protected:
  // Session "older" has a message counter of 30 but no message rows, so it passes for due and then
  // fails as too short. "other" belongs to project "q" and serves to test that projects stay
  // apart.
  void SetUp() override {
    t.with([](SQLite::Database& c) {
      add_project(c, "p");
      add_project(c, "q");
      add_session(c, "s", "p", 30);
      add_conversation(c, "s", 30);
      add_session(c, "older", "p", 30);
      add_session(c, "other", "q", 30);
    });
  }

  std::vector<std::string> rows(const std::string& sql) {
    return t.with([&](SQLite::Database& c) { return column0(c, sql); });
  }
  // Gives the time and the count of the last extraction in one string; a session not yet extracted
  // reads "none 0". The session must exist, since the first row is taken unchecked.
  std::string stamp(const std::string& session) {
    return rows(
        "SELECT COALESCE(skills_extracted_at, 'none') || ' ' || "
        "COALESCE(skills_extracted_count, 'null') FROM sessions WHERE id = '" +
        session + "'")[0];
  }

  // Drives the coroutine to its end on this thread with a context of its own. The context has to
  // run before get(), which also rethrows an exception that left the coroutine.
  SkillExtractionOutcome run(const std::string& session, bool force = false) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, extract_skills(t.db, session, force, tools_for(tool)),
                                        boost::asio::use_future);
    io.run();
    return future.get();
  }

  db::test::TempDatabase t;
  std::shared_ptr<FakeTool> tool = std::make_shared<FakeTool>();
};

TEST_F(SkillExtraction, SkipRule) {
  struct Case {
    const char* name;
    std::string update;
    bool skip;
  } cases[] = {
      {"never extracted, large count", "skills_extracted_at = NULL, skills_extracted_count = 99",
       false},
      {"24 new", "skills_extracted_at = 'x', message_count = 40, skills_extracted_count = 16",
       true},
      {"25 new", "skills_extracted_at = 'x', message_count = 41, skills_extracted_count = 16",
       false},
      {"count fell", "skills_extracted_at = 'x', message_count = 5, skills_extracted_count = 16",
       true},
      {"NULL count reads 0",
       "skills_extracted_at = 'x', message_count = 24, "
       "skills_extracted_count = NULL",
       true},
      {"unreadable count", "skills_extracted_at = 'x', message_count = 'many'", false},
  };
  for (const auto& c : cases) {
    const bool skip = t.with([&](SQLite::Database& db) {
      db.exec("UPDATE sessions SET " + c.update + " WHERE id = 's'");
      return read_skill_extraction_status(db, "s");
    });
    EXPECT_EQ(skip, c.skip) << c.name;
  }
  // An unknown session is not skipped, so a run goes on to the transcript step, which reports it
  // as not found.
  EXPECT_FALSE(t.with([](SQLite::Database& c) { return read_skill_extraction_status(c, "none"); }));
}

TEST_F(SkillExtraction, TranscriptNeedsTwentyFiveUserOrAssistantLines) {
  t.with([](SQLite::Database& c) {
    add_session(c, "mixed", "p", 30);
    for (int i = 1; i <= 30; ++i) {
      // Every fifth of the 30 messages is a system one, which leaves 30 - 6 = 24 that count.
      add_message(c, "mixed", i, i % 5 == 0 ? "system" : "user", "m" + std::to_string(i));
    }
    add_session(c, "enough", "p", 25);
    add_conversation(c, "enough", 25);
  });
  auto text = [&](const std::string& id) -> std::string {
    auto loaded = t.with([&](SQLite::Database& c) { return load_skill_transcript(c, id); });
    if (auto* error = std::get_if<std::string>(&loaded)) return "error: " + *error;
    const auto& got = std::get<SkillSessionTranscript>(loaded);
    // The first 33 characters are exactly the first two entries: 16 characters, a line feed and 16
    // more.
    return got.project_id + "|" + got.transcript.substr(0, 33);
  };
  EXPECT_EQ(text("mixed"), "error: Not enough messages for extraction (24 < 25)");
  EXPECT_EQ(text("enough"), "p|[1] U: message 1\n[2] A: message 2");
  EXPECT_EQ(text("none"), "error: Session not found: Query returned no rows");
}

// Beyond an exact name, names weigh 0.3 and descriptions 0.7. "gamma" shares no name word with
// "alpha" but has the same description: 0 * 0.3 + 1 * 0.7 = 0.7, just enough. Without "to staging"
// only 3 of 5 description words are shared, which gives 0.42. The lower-case "debugging-flow" has
// the same name words and no description word in common, so it gets 0.3.
TEST_F(SkillExtraction, MatchTakesTheExactNameFirstThenTheFirstSimilarAtSevenTenths) {
  const auto ids = t.with([](SQLite::Database& c) {
    // A braced list is evaluated from left to right, so the ids rise in the order written and
    // ids[1] is the earlier of the two equal descriptions.
    return std::vector<std::int64_t>{
        add_skill(c, "p", "older", "Debugging-flow", "runs the build and reads logs"),
        add_skill(c, "p", "older", "alpha", "deploys the service to staging"),
        add_skill(c, "p", "older", "beta", "deploys the service to staging"),
        add_skill(c, "p", "older", "exact", "nothing alike"),
        add_skill(c, "q", "other", "foreign", "unrelated words entirely"),
    };
  });
  auto match = [&](const std::string& project, const std::string& name,
                   const std::string& description) -> std::optional<std::int64_t> {
    auto found = t.with(
        [&](SQLite::Database& c) { return find_existing_skills(c, project, name, description); });
    return std::get<std::optional<std::int64_t>>(found);
  };
  // The same name wins even where another stored skill is more similar.
  EXPECT_EQ(match("p", "exact", "deploys the service to staging"), ids[3]);
  // Names compare byte for byte: the case differs, the words do not match.
  EXPECT_EQ(match("p", "debugging-flow", "writes release notes"), std::nullopt);
  // Same description words, no common name word: 0.7 exactly is a match,
  // and the first of two matching skills wins.
  EXPECT_EQ(match("p", "gamma", "deploys the service to staging"), ids[1]);
  // One description word fewer falls below.
  EXPECT_EQ(match("p", "gamma", "deploys the service"), std::nullopt);
  // Only the project's own skills count.
  EXPECT_EQ(match("p", "foreign", "unrelated words entirely"), std::nullopt);
  // The name alone decides here, as the description has nothing in common with the stored one.
  EXPECT_EQ(match("q", "foreign", "x"), ids[4]);
  EXPECT_EQ(match("empty", "alpha", "deploys the service to staging"), std::nullopt);
}

TEST_F(SkillExtraction, StoresNewSkillsAndLinksRepeatedOnes) {
  const std::int64_t stored = t.with([](SQLite::Database& c) {
    return add_skill(c, "p", "older", "reviewing-pull-requests", "first description");
  });
  // Of the four skills, the first and last are new. The second matches the stored one by name, and
  // the third matches the first, inserted moments earlier in the same run. That makes 2 created
  // and 2 matched.
  tool->reply = AiText::answer(
      "```json\n[" + skill_json("deploying-releases", "Ships builds.") + "," +
      skill_json("reviewing-pull-requests", "a different description") + "," +
      skill_json("deploying-releases", "Ships builds.") + "," +
      R"({"name":"low","description":"Checks odd things.","steps":[],"confidence":0.3}])" +
      "\n```");
  const auto outcome = run("s");
  EXPECT_EQ(outcome.session_id, "s");
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_EQ(outcome.skills_created, 2u);
  EXPECT_EQ(outcome.skills_matched, 2u);
  // A match leaves the stored row as it was: session, steps and confidence are still the old ones.
  // A low confidence and an empty list of steps do not keep a new skill out.
  EXPECT_EQ(
      rows("SELECT name || '|' || session_id || '|' || steps || '|' || confidence FROM "
           "skills ORDER BY id"),
      (std::vector<std::string>{"reviewing-pull-requests|older|[\"old\"]|0.5",
                                "deploying-releases|s|[\"one\",\"two\"]|0.9", "low|s|[]|0.3"}));
  // Matched skills are linked to this session as well, and "deploying-releases" gets one link
  // although it came twice.
  EXPECT_EQ(
      rows("SELECT skill_id || '|' || session_id FROM skill_sessions ORDER BY skill_id"),
      (std::vector<std::string>{std::to_string(stored) + "|s", std::to_string(stored + 1) + "|s",
                                std::to_string(stored + 2) + "|s"}));
  const std::string at = rows("SELECT extracted_at FROM skills WHERE name = 'low'")[0];
  EXPECT_TRUE(base::parse_rfc3339(at).has_value() && at.ends_with("+00:00")) << at;
  // The count stored with the stamp is the session's 30 messages, from which the next run measures
  // what is new.
  EXPECT_TRUE(stamp("s").ends_with(" 30")) << stamp("s");
  EXPECT_EQ(tool->timeout, std::chrono::seconds(120));
  // The transcript must be the last part of the prompt: it follows the "Session:" line, and its
  // final message ends the text.
  EXPECT_NE(tool->prompt.find("\nSession:\n[1] U: message 1\n[2] A: message 2\n"),
            std::string::npos);
  EXPECT_TRUE(tool->prompt.ends_with("[30] A: message 30"));

  // Forced at once: every skill is now a stored one; no second link row.
  const auto again = run("s", /*force=*/true);
  EXPECT_EQ(again.skills_created, 0u);
  EXPECT_EQ(again.skills_matched, 4u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM skill_sessions")[0], "3");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM skills")[0], "3");
}

TEST_F(SkillExtraction, EarlyEndsStoreNothingAndLeaveTheSessionDue) {
  struct Case {
    const char* name;
    bool installed;
    AiText reply;
    std::string session;
    std::string error;
  } cases[] = {
      {"tool missing", false, AiText::answer("[]"), "s", "Claude Code CLI not installed"},
      {"tool fails", true, AiText::failure("CLI timed out after 120 seconds"), "s",
       "CLI timed out after 120 seconds"},
      {"unknown session", true, AiText::answer("[]"), "none",
       "Session not found: Query returned no rows"},
      {"too short", true, AiText::answer("[]"), "older",
       "Not enough messages for extraction (0 < 25)"},
  };
  for (auto& c : cases) {
    tool->installed = c.installed;
    tool->reply = c.reply;
    const auto outcome = run(c.session);
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(outcome.skills_created + outcome.skills_matched, 0u) << c.name;
  }
  tool->installed = true;
  tool->reply = AiText::answer(R"([{"name":"a","description":"d"}])");
  const auto bad = run("s");
  // Column 31 is the closing brace of the object, the point at which the missing member becomes
  // certain.
  EXPECT_EQ(bad.error,
            "Failed to parse skills: Failed to parse skills JSON: [0]: missing field `steps` at "
            "line 1 column 31");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM skills")[0], "0");
  // A failed run leaves no stamp, so the session is still due and the next run tries again.
  EXPECT_EQ(stamp("s"), "none 0");

  // A skipped session reports success without looking for the tool.
  t.with([](SQLite::Database& c) {
    // With 30 messages and 6 already extracted, 24 are new, one too few, so the session is
    // skipped.
    c.exec("UPDATE sessions SET skills_extracted_at = 'then', skills_extracted_count = 6");
  });
  // A run that did look for the tool would now end in an error, so the success below shows that
  // the skip is decided first.
  tool->installed = false;
  const int checks = tool->checks;
  const auto skipped = run("s");
  EXPECT_EQ(skipped.error, std::nullopt);
  EXPECT_EQ(tool->checks, checks);
  EXPECT_EQ(stamp("s"), "then 6");
}

// A reply past the bound: its first kMaxSkillsPerReply skills are taken, the
// rest dropped with a warning that counts them.
TEST_F(SkillExtraction, ALongReplyIsCutToTheBoundWithAWarning) {
  std::string reply = "[";
  for (std::size_t i = 0; i < kMaxSkillsPerReply + 50; ++i) {
    if (i > 0) reply += ",";
    // The three index ranges do not overlap, which gives each skill words of its own for name and
    // description.
    reply +=
        skill_json(distinct_word(i), distinct_word(i + 100000) + " " + distinct_word(i + 200000));
  }
  tool->reply = AiText::answer(reply + "]");
  // Must exist before the run, since the warning is written to standard error while the run is
  // going on.
  StderrTap tap;
  const auto outcome = run("s");
  EXPECT_EQ(outcome.error, std::nullopt);
  // Created and matched are added up because the bound applies to the skills taken from the reply,
  // whichever way each one ends.
  EXPECT_EQ(outcome.skills_created + outcome.skills_matched, kMaxSkillsPerReply);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM skills")[0], std::to_string(outcome.skills_created));
  // None of the dropped ones is stored.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM skills WHERE name = '" + distinct_word(kMaxSkillsPerReply) +
                 "'")[0],
            "0");
  EXPECT_TRUE(tap.wait_for("Reply for s held 250 skills: took the first 200, dropped 50"))
      << tap.text();
  EXPECT_TRUE(stamp("s").ends_with(" 30"));
}

TEST_F(SkillExtraction, AFailedInsertDropsOnlyThatSkill) {
  t.with([](SQLite::Database& c) {
    // A temporary trigger exists only for the connection that created it, so the refusal depends
    // on the extraction writing through that same connection.
    c.exec(
        "CREATE TEMP TRIGGER refuse_bad BEFORE INSERT ON skills WHEN new.name = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  tool->reply = AiText::answer("[" + skill_json("bad", "zzz qqq") + "," +
                               skill_json("good", "Writes notes.") + "]");
  const auto outcome = run("s");
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_EQ(outcome.skills_created, 1u);
  EXPECT_EQ(rows("SELECT name FROM skills"), std::vector<std::string>{"good"});
  // The session is stamped despite the refused skill, so "bad" is not tried again until 25 more
  // messages have come in or a run is forced.
  EXPECT_TRUE(stamp("s").ends_with(" 30"));
}

// Two sessions of one project extracted at the same time, both returning
// the same new skill: it is stored once, and both sessions link to it.
TEST_F(SkillExtraction, OverlappingRunsStoreOneNewSkillOnce) {
  // Gives "older" real messages; without them its run would end as too short and nothing would
  // overlap.
  t.with([](SQLite::Database& c) { add_conversation(c, "older", 30); });
  tool->reply = AiText::answer("[" + skill_json("migrating-schemas", "Adds columns.") + "]");
  // How the two runs interleave differs from time to time, so several rounds give a wrong order
  // more chances to show.
  for (int round = 0; round < 5; ++round) {
    t.with([](SQLite::Database& c) { c.exec("DELETE FROM skills"); });
    boost::asio::io_context io;
    // Forced, because both sessions carry a stamp from the second round on and would otherwise be
    // skipped.
    auto a = boost::asio::co_spawn(io, extract_skills(t.db, "s", true, tools_for(tool)),
                                   boost::asio::use_future);
    auto b = boost::asio::co_spawn(io, extract_skills(t.db, "older", true, tools_for(tool)),
                                   boost::asio::use_future);
    // Two threads run the same context, so the two coroutines can truly be active at once. Both
    // have returned from run() before the futures are read.
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    // Which session stores the skill is left open. The sum must be 1, as the other run has to find
    // the stored skill and link to it.
    EXPECT_EQ(a.get().skills_created + b.get().skills_created, 1u);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM skills")[0], "1");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM skill_sessions")[0], "2");
  }
}

}  // namespace skill_extraction_test
}  // namespace ormelk::ai
