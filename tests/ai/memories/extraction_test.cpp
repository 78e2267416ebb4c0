/*
 * Runs whole memory extractions against a temporary database, with the AI tool and the embedder
 * replaced by fakes. A test sets the canned reply in the shared FakeWorld, calls run(), and then
 * reads the result, the stored rows, the session's stamps and what the fakes recorded. The fixture
 * offers one session above the 25-message minimum and one just below it. FakeWorld lives as long
 * as the test, so its reply and counters carry over from one run to the next.
 */
#include "ai/memories/extraction.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/memories/reply.hpp"
#include "base/time.hpp"
#include "db/test_db.hpp"
#include "support/memory_fixture.hpp"
#include "support/stderr_tap.hpp"

namespace {

using namespace ormelk::testing;
using ormelk::ai::AiCliStatus;
using ormelk::ai::AiText;
using ormelk::ai::extract_memories;
using ormelk::ai::MemoryExtractionResult;
using ormelk::ai::MemoryTools;
using ormelk::db::test::column0;
using ormelk::db::test::scalar;

// A stand-in AI tool and embedder that record how they were used.
struct FakeWorld {
  bool installed = true;
  AiText reply = AiText::answer("[]");
  std::atomic<int> checks{0};
  std::atomic<int> runs{0};
  std::string prompt;
  std::chrono::milliseconds timeout{0};
  bool embed_fails = false;
};

// The shared pointer is taken by value so that the coroutine frame owns a share of the world while
// it is suspended. When the tool is not installed, the default status goes back unchanged.
boost::asio::awaitable<AiCliStatus> fake_check(std::shared_ptr<FakeWorld> world) {
  ++world->checks;
  AiCliStatus status;
  if (world->installed) {
    status.path = "/fake/claude";
    status.version = "1.0";
    status.installed = true;
  }
  co_return status;
}

boost::asio::awaitable<AiText> fake_run(std::shared_ptr<FakeWorld> world, AiCliStatus,
                                        std::string prompt, std::chrono::milliseconds timeout) {
  // Counting and recording happen before the reply is returned, so a reply that stands for a
  // failure still leaves its prompt and timeout to inspect.
  ++world->runs;
  world->prompt = std::move(prompt);
  world->timeout = timeout;
  co_return world->reply;
}

MemoryTools tools_for(const std::shared_ptr<FakeWorld>& world) {
  MemoryTools tools;
  // These lambdas are plain functions that call a coroutine, not coroutines themselves. Their
  // captures are copied into the callee's frame, so the awaitable does not depend on the lambda
  // object staying alive.
  tools.check_cli = [world] { return fake_check(world); };
  tools.run_cli = [world](AiCliStatus status, std::string prompt, std::chrono::milliseconds t) {
    return fake_run(world, std::move(status), std::move(prompt), t);
  };
  tools.embed = [world](const std::string& text) -> std::variant<std::vector<float>, std::string> {
    // The string alternative of the variant carries an error, the vector a result.
    if (world->embed_fails) return std::string("no model");
    // 384 floats of 4 bytes make the 1536 bytes that MixedCandidates looks for in the stored
    // blobs.
    return std::vector<float>(384, static_cast<float>(text.size()));
  };
  return tools;
}

std::string memory_json(const std::string& type, const std::string& title,
                        const std::string& confidence = "0.9") {
  // The title goes in unescaped, so it must not contain quotes or backslashes. Confidence is
  // inserted as a bare JSON number, and an empty string leaves the key out altogether.
  std::string out = R"({"type":")" + type + R"(","title":")" + title +
                    R"(","content":"content of )" + title + R"(")";
  if (!confidence.empty()) out += R"(,"confidence":)" + confidence;
  return out + "}";
}

class Extraction : public ::testing::Test {
 protected:
  void SetUp() override {
    auto guard = ormelk::db::lock_connection(*t.db);
    auto& c = guard.connection();
    add_project(c, "p");
    // With a minimum of 25 messages, 30 is enough, and also leaves room to test the count of new
    // messages since the last run. The "short" session at 24 misses by one.
    add_session(c, "s", "p", 30);
    add_conversation(c, "s", 30);
    add_session(c, "short", "p", 24);
    add_conversation(c, "short", 24);
  }

  // Runs one extraction and waits for the embedding jobs it started.
  MemoryExtractionResult run(const std::string& session, bool force = false) {
    // Every call gets its own io_context, since one that has run out of work stops.
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(
        io, extract_memories(t.db, session, std::nullopt, force, tools_for(world)),
        boost::asio::use_future);
    io.run();  // returns when the run and its detached embedding jobs are done
    // The future is ready by now, so this does not block, and an exception from the coroutine is
    // rethrown here. Asking for it before io.run() would wait forever, as nothing else drives the
    // coroutine.
    return future.get();
  }

  // Ordering by id shows the rows in the order they were inserted, so tests can check sequence as
  // well as content.
  std::vector<std::string> titles() {
    return t.with([](SQLite::Database& c) {
      return column0(c,
                     "SELECT title || '/' || memory_type || '/' || confidence FROM memories "
                     "ORDER BY id");
    });
  }

  // COALESCE is needed because joining with NULL in SQL makes the whole text NULL. The session
  // must exist: the [0] has nothing to index otherwise.
  std::string stamp(const std::string& session) {
    return t.with([&](SQLite::Database& c) {
      return column0(c,
                     "SELECT COALESCE(memories_extracted_at, 'none') || ' ' || "
                     "COALESCE(memories_extracted_count, 'null') FROM sessions WHERE id = '" +
                         session + "'")[0];
    });
  }

  ormelk::db::test::TempDatabase t;
  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
};

TEST_F(Extraction, MixedCandidates) {
  // This row is in state "removed", yet its title must still block the new "Known title"
  // candidate.
  t.with([](SQLite::Database& c) { add_memory(c, {"p", "s", "Known title", "old", "removed"}); });
  // The reply is wrapped in a Markdown fence, which must be stripped before parsing. Confidence
  // 0.7 is just enough, a missing one becomes 0.7, and 1.5 is stored without a cap. The second
  // "Floor" has another type but the same title, and the bad type costs only its own entry, so
  // "After bad" is still stored.
  world->reply = AiText::answer(
      "```json\n[" + memory_json("fact", "Low", "0.69") + "," +
      memory_json("decision", "Floor", "0.7") + "," + memory_json("task", "Default", "") + "," +
      memory_json("preference", "High", "1.5") + "," + memory_json("fact", "Known title") + "," +
      memory_json("bug", "Bad type") + "," + memory_json("context", "Floor") + "," +
      memory_json("fact", "After bad") + "]\n```");
  const auto result = run("s");
  EXPECT_EQ(result.session_id, "s");
  EXPECT_FALSE(result.error.has_value());
  EXPECT_EQ(result.memories_extracted, 4u);
  EXPECT_EQ(result.memories_skipped, 4u);  // 0.69, known title, bad type, second "Floor"
  EXPECT_EQ(titles(), (std::vector<std::string>{"Known title/fact/0.8", "Floor/decision/0.7",
                                                "Default/task/0.7", "High/preference/1.5",
                                                "After bad/fact/0.9"}));
  // Stored as first written, with an RFC 3339 time in UTC.
  const auto rows = t.with([](SQLite::Database& c) {
    return column0(c,
                   "SELECT state || is_validated || access_count || tags || "
                   "COALESCE(context, '-') || COALESCE(file_reference, '-') || ' ' || "
                   "extracted_at FROM memories WHERE title = 'Floor'");
  });
  ASSERT_EQ(rows.size(), 1u);
  // The prefix reads state "new", not validated, 0 accesses, tags "[]", and no context or file. It
  // is 10 characters long, hence the substr(10) for the time.
  EXPECT_TRUE(rows[0].starts_with("new00[]-- ")) << rows[0];
  EXPECT_TRUE(ormelk::base::parse_rfc3339(rows[0].substr(10)).has_value()) << rows[0];
  EXPECT_TRUE(rows[0].ends_with("+00:00")) << rows[0];
  // One embedding per stored memory, from "title\ncontent".
  EXPECT_EQ(t.with([](SQLite::Database& c) {
    return scalar(c,
                  "SELECT COUNT(*) FROM memory_embeddings WHERE length(embedding) = "
                  "1536");
  }),
            4);
  EXPECT_NE(stamp("s"), "none 0");
  // The stamp records the session's 30 messages, not the 4 memories stored; later runs measure new
  // messages from it.
  EXPECT_TRUE(stamp("s").ends_with(" 30"));
  // The prompt carries the transcript; the tool gets 120 seconds.
  EXPECT_NE(world->prompt.find("<session_content>\n[1] User\nmessage 1\n\n[2] Assistant"),
            std::string::npos);
  EXPECT_EQ(world->timeout, std::chrono::seconds(120));
}

// A reply past the bound: its first ormelk::ai::kMaxMemoriesPerReply memories are taken,
// the rest dropped with a warning that counts them.
TEST_F(Extraction, ALongReplyIsCutToTheBoundWithAWarning) {
  std::string reply = "[";
  for (std::size_t i = 0; i < ormelk::ai::kMaxMemoriesPerReply + 50; ++i) {
    if (i > 0) reply += ",";
    // Each title is a different word, so that entries are not lost as repeats of one title.
    reply += memory_json("fact", distinct_word(i));
  }
  world->reply = AiText::answer(reply + "]");
  // The tap has to exist before the run, since the warning is written during it.
  ormelk::testing::StderrTap tap;
  const auto result = run("s");
  EXPECT_FALSE(result.error.has_value());
  EXPECT_EQ(result.memories_extracted + result.memories_skipped, ormelk::ai::kMaxMemoriesPerReply);
  EXPECT_EQ(t.with([](SQLite::Database& c) { return scalar(c, "SELECT COUNT(*) FROM memories"); }),
            static_cast<std::int64_t>(result.memories_extracted));
  // None of the dropped ones is stored.
  const std::string first_dropped = distinct_word(ormelk::ai::kMaxMemoriesPerReply);
  EXPECT_EQ(t.with([&](SQLite::Database& c) {
    return scalar(c, "SELECT COUNT(*) FROM memories WHERE title = '" + first_dropped + "'");
  }),
            0);
  EXPECT_TRUE(tap.wait_for("Reply for s held 250 memories: took the first 200, dropped 50"))
      << tap.text();
}

TEST_F(Extraction, SkipRuleAndForce) {
  t.with([](SQLite::Database& c) {
    c.exec(
        "UPDATE sessions SET memories_extracted_at = '2026-01-01 00:00:00', "
        "memories_extracted_count = 6 WHERE id = 's'");  // 30 - 6 = 24 new
  });
  auto result = run("s");
  EXPECT_FALSE(result.error.has_value());
  EXPECT_EQ(result.memories_extracted + result.memories_skipped, 0u);
  // The tool was not even looked up: the skip is decided before the check, and it is reported as
  // neither an error nor a count.
  EXPECT_EQ(world->checks, 0);
  EXPECT_EQ(stamp("s"), "2026-01-01 00:00:00 6");

  result = run("s", /*force=*/true);
  EXPECT_FALSE(result.error.has_value());
  EXPECT_EQ(world->runs, 1);
  EXPECT_NE(stamp("s"), "2026-01-01 00:00:00 6");  // empty reply: still stamped

  // The forced run has stamped the session afresh, so the count is set back by hand. 30 - 5 = 25
  // new messages reach the minimum that 24 missed, and no force is needed.
  t.with([](SQLite::Database& c) {
    c.exec("UPDATE sessions SET memories_extracted_count = 5 WHERE id = 's'");  // 25 new
  });
  run("s");
  EXPECT_EQ(world->runs, 2);
}

TEST_F(Extraction, EarlyEndsLeaveTheStampsAlone) {
  struct Case {
    const char* what;
    const char* session;
    bool installed;
    AiText reply;
    const char* error;
  };
  // The first case breaks two conditions at once and expects the tool's error, which fixes the
  // order: tool first, then message count. All cases share one database, which works because none
  // of them may leave a stamp or a memory behind.
  const Case cases[] = {
      {"tool missing, short session", "short", false, AiText::answer("[]"),
       "Claude Code CLI not installed"},
      {"short session", "short", true, AiText::answer("[]"),
       "Not enough messages for extraction (24 < 25)"},
      {"unknown session", "nope", true, AiText::answer("[]"),
       "Session not found: Query returned no rows"},
      {"tool failure", "s", true, AiText::failure("CLI timed out after 120 seconds"),
       "CLI timed out after 120 seconds"},
      {"not JSON", "s", true, AiText::answer("I found nothing."),
       "Failed to parse memories: Failed to parse memories JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world->installed = c.installed;
    world->reply = c.reply;
    const auto result = run(c.session);
    EXPECT_EQ(result.session_id, c.session);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.memories_extracted + result.memories_skipped, 0u);
    // An unknown session has no row for stamp() to read.
    if (std::string(c.session) != "nope") {
      EXPECT_EQ(stamp(c.session), "none 0");
    }
  }
  EXPECT_TRUE(titles().empty());
}

TEST_F(Extraction, EmbeddingFailuresDoNotCount) {
  world->embed_fails = true;
  world->reply = AiText::answer("[" + memory_json("fact", "One") + "," +
                                memory_json("fact", "Two words") + "]");
  const auto result = run("s");
  // The memories are stored and counted although the embedder refused both; only the embedding
  // rows are absent.
  EXPECT_EQ(result.memories_extracted, 2u);
  EXPECT_EQ(t.with([](SQLite::Database& c) {
    return scalar(c, "SELECT COUNT(*) FROM memory_embeddings");
  }),
            0);
}

}  // namespace
