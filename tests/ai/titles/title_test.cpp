/*
 * Checks the making of session titles from end to end: user messages are loaded from a seeded
 * database, placed in a fixed prompt, answered by a fake command line tool, and the answer is
 * cleaned. Separate tests cover the flags that make a session be skipped and the storing of a
 * title. Most steps are coroutines, which run() drives to completion, and describe() turns an
 * answer or an error into one comparable string.
 */
#include "ai/titles/title.hpp"

#include <gtest/gtest.h>

#include "ai/seed.hpp"
#include "config/env_guard.hpp"
#include "runtime/runtime.hpp"
#include "support/child_groups.hpp"
#include "support/fake_claude.hpp"

namespace ormelk::ai {
namespace {

using nlohmann::json;
using test::SeededDb;

// The registry of a test's runs (one per process starts children).
std::shared_ptr<platform::ChildGroups> children() { return ormelk::testing::test_child_groups(); }

template <class T>
T run(boost::asio::awaitable<T> task) {
  // A fresh runtime serves one task and is gone when the call returns; block_on makes the
  // coroutine's result available to a plain test body.
  runtime::Runtime rt(2);
  return rt.block_on(std::move(task));
}

std::string describe(const AiText& t) {
  // The error is dereferenced just when ok() is false, so a failed result has to carry an error
  // text.
  return t.ok() ? "answer: " + t.text : "error: " + *t.error;
}

TEST(TitlePrompt, FixedTextWithLimitAndMessages) {
  const std::string prompt = title_prompt(60, "user: hi");
  // 644 bytes with its two placeholders.
  EXPECT_EQ(prompt.size(), 644u - 4u + 2u + 8u);
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 21);
  // rfind with start position 0 can match at the very beginning alone, so a result of 0 means that
  // the prompt starts with this text.
  EXPECT_EQ(prompt.rfind("Generate a concise title (maximum 60 characters) for this AI coding "
                         "session.\n\n**Guidelines:**\n",
                         0),
            0u);
  EXPECT_TRUE(
      prompt.ends_with("Output ONLY the title text, nothing else.\n\nSession "
                       "conversation:\nuser: hi"));
}

TEST(CleanTitle, TrimsQuotesHashesAndCutsLongAnswers) {
  std::string umlauts;
  // The limit is 60 bytes, and a cut leaves at most 57 for the text before "...". Byte 57 would
  // split the 29th character, so 56 bytes remain, which are 28 whole characters.
  for (int i = 0; i < 40; ++i) umlauts += "\xC3\xA4";  // 80 bytes, no space
  struct Case {
    std::string answer;
    std::string title;
  } cases[] = {
      {"  \"Add retry logic\"\n", "Add retry logic"},
      {"## Add caching", "Add caching"},
      {"'\"Title\"'", "\"Title\""},
      {"# \"Title\"", "\"Title"},
      {std::string(70, 'a'), std::string(57, 'a') + "..."},
      {"Refactor the authentication middleware to validate JWT tokens properly",
       "Refactor the authentication middleware to validate JWT..."},
      {std::string(60, 'b'), std::string(60, 'b')},
      {std::string(61, 'c'), std::string(57, 'c') + "..."},
      {umlauts, umlauts.substr(0, 56) + "..."},
      {" \" \" ", ""},
  };
  // A long answer is cut at the last space that fits: the first 57 bytes of the "Refactor" row end
  // within "to" of "tokens", so the title stops after "JWT". Quotes come off before hashes, which
  // is why the row "# \"Title\"" loses its closing quote but keeps the opening one.
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.answer), c.title) << c.answer;
}

TEST(TitleMessages, FirstTenUserPreviewsInOrder) {
  SeededDb s;
  s.session("s1", 30);
  // Inserted from last to first, so the expected order can come from sequence_num alone and not
  // from the order of insertion. The texts carry their own single quotes because they are SQL
  // literals.
  for (int i = 12; i >= 1; --i) s.message("s1", i * 2, "user", "'u" + std::to_string(i) + "'");
  s.message("s1", 1, "assistant", "'a'");
  s.message("s1", 3, "User", "'not exactly user'");
  // Sequence number 4 belongs to u2. Its missing preview becomes empty text, yet the message still
  // takes one of the ten places, so the list ends at u10.
  s.exec("UPDATE session_messages SET content_preview = NULL WHERE sequence_num = 4");
  AiText text = run(load_title_messages(s.db(), "s1"));
  EXPECT_EQ(describe(text),
            "answer: user: u1\n\nuser: \n\nuser: u3\n\nuser: u4\n\nuser: u5\n\nuser: u6\n\nuser: "
            "u7\n\nuser: u8\n\nuser: u9\n\nuser: u10");

  s.session("s2", 30);
  s.message("s2", 1, "assistant", "'only me'");
  EXPECT_EQ(describe(run(load_title_messages(s.db(), "s2"))),
            "error: No user messages found in session");
  // An unknown session gives the same error as one without user messages; the loader does not tell
  // them apart.
  EXPECT_EQ(describe(run(load_title_messages(s.db(), "nobody"))),
            "error: No user messages found in session");
}

TEST(TitleMessages, JoinedTextCutOnACharacterBoundary) {
  SeededDb s;
  s.session("s1", 30);
  // "user: " + 3985 'x' + "\n\n" + "user: " is 3999 bytes; byte 4000 is the
  // first of "ä", which is left out whole.
  s.message("s1", 1, "user", "'" + std::string(3985, 'x') + "'");
  s.message("s1", 2, "user", "'\xC3\xA4tail'");
  AiText text = run(load_title_messages(s.db(), "s1"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.text.size(), 4000u - 1u);
  // The label of the second message survives the cut although its text is gone.
  EXPECT_TRUE(text.text.ends_with("\n\nuser: "));
}

TEST(TitleFlags, SkipReasonsAndStoring) {
  SeededDb s;
  s.session("none", 30);
  // The last two arguments are SQL fragments, extra column names and their values, so each starts
  // with a comma.
  s.session("ai", 30, "2024-01-01", ", title_ai_generated", ", 1");
  s.session("edited", 30, "2024-01-01", ", title_edited", ", 1");
  s.session("both", 30, "2024-01-01", ", title_ai_generated, title_edited", ", 1, 1");
  // Gives the three outcomes of the lookup distinct strings; the angle brackets keep them apart
  // from real reasons.
  auto reason = [&](const std::string& id) -> std::string {
    TitleSkipReason r = run(read_title_skip_reason(s.db(), id));
    if (std::holds_alternative<NoSuchSession>(r)) return "<no rows>";
    if (auto* e = std::get_if<TitleDbError>(&r)) return "<db: " + e->text + ">";
    return std::get<TitleSkip>(r).reason.value_or("<none>");
  };
  EXPECT_EQ(reason("none"), "<none>");
  EXPECT_EQ(reason("ai"), "Session already has an AI-generated title");
  // With both flags set, the AI reason wins over the edited one.
  EXPECT_EQ(reason("both"), "Session already has an AI-generated title");
  EXPECT_EQ(reason("edited"), "Session has a user-edited title");
  EXPECT_EQ(reason("missing"), "<no rows>");
  EXPECT_TRUE(run(read_title_flags(s.db(), "none")));
  EXPECT_FALSE(run(read_title_flags(s.db(), "edited")));
  EXPECT_FALSE(run(read_title_flags(s.db(), "missing")));

  // Storing does not look at title_edited: the title is replaced and the flag stays 1. A caller
  // that wants to spare edited titles has to check the flags first.
  EXPECT_EQ(run(store_ai_title(s.db(), "edited", "New", "2024-02-02T00:00:00+00:00")),
            std::nullopt);
  EXPECT_EQ(s.text("SELECT title || '|' || title_ai_generated || '|' || title_edited || '|' || "
                   "indexed_at FROM sessions WHERE id = 'edited'"),
            "New|1|1|2024-02-02T00:00:00+00:00");
  // An update that matches no row is not an error, so a session that is gone also gives no error
  // text.
  EXPECT_EQ(run(store_ai_title(s.db(), "gone", "x", "t")), std::nullopt);

  // The trigger aborts each update of a title, which forces a database error; its message must
  // come back unchanged.
  s.exec(
      "CREATE TRIGGER no_titles BEFORE UPDATE OF title ON sessions BEGIN "
      "SELECT RAISE(ABORT, 'titles are frozen'); END");
  EXPECT_EQ(run(store_ai_title(s.db(), "none", "x", "t")), "titles are frozen");
}

class GenerateTitle : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home.path().string());
    // With an empty PATH and HOME in a temporary directory, a tool installed on the machine is not
    // picked up, and the tests decide whether one exists.
    env.set("PATH", "");
    s.session("s1", 30);
    s.message("s1", 1, "user", "'Fix the login page'");
  }
  testing::TempDir home;
  config::testing::EnvGuard env;
  SeededDb s;
};

TEST_F(GenerateTitle, PromptGoesToTheToolAndTheAnswerIsCleaned) {
  testing::FakeClaude fake(home / ".local/bin");
  fake.reply({{"stdout", "\"Fix login page redirect\"\n"}});
  EXPECT_EQ(describe(run(generate_title(s.db(), "s1", std::nullopt, children()))),
            "answer: Fix login page redirect");
  EXPECT_EQ(describe(run(generate_title_from_text("user: from text", std::nullopt, children()))),
            "answer: Fix login page redirect");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u);  // a probe and a run each
  EXPECT_EQ(calls[1]["argv"][1], "-p");
  // Calls 0 and 2 are the probes, so the prompts are in calls 1 and 3.
  EXPECT_EQ(fake.input_of(calls[1]), title_prompt(60, "user: Fix the login page"));
  EXPECT_EQ(fake.input_of(calls[3]), title_prompt(60, "user: from text"));
}

TEST_F(GenerateTitle, MissingToolEmptyAnswerAndToolFailure) {
  // This session has no messages either, but the missing tool is reported first. Once the fake
  // exists, the same call at the end of the test reports the missing messages.
  EXPECT_EQ(describe(run(generate_title(s.db(), "nobody", std::nullopt, children()))),
            "error: Claude Code CLI not installed");
  EXPECT_EQ(describe(run(generate_title_from_text("x", std::nullopt, children()))),
            "error: Claude Code CLI not installed");
  testing::FakeClaude fake(home / ".local/bin");
  // The output is not empty, but nothing is left of it after cleaning, and that counts as a
  // failure.
  fake.reply({{"stdout", " \"\" \n"}});
  EXPECT_EQ(describe(run(generate_title(s.db(), "s1", std::nullopt, children()))),
            "error: AI returned an empty title");
  fake.reply({{"exit", 1}, {"stderr", "rate limited"}});
  EXPECT_EQ(describe(run(generate_title(s.db(), "s1", std::nullopt, children()))),
            "error: CLI failed: rate limited");
  EXPECT_EQ(describe(run(generate_title(s.db(), "nobody", std::nullopt, children()))),
            "error: No user messages found in session");
}

}  // namespace
}  // namespace ormelk::ai
