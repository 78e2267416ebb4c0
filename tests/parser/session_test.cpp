// Session assembly, the factory, and telling session files apart.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "parse_text.hpp"
#include "parser/claude_code_parser.hpp"
#include "parser/line_splitter.hpp"
#include "parser/transcript_text.hpp"

namespace ormelk::parser {
namespace {

using test::parse_text;

// The text goes into the JSON as it is, so callers write escapes themselves, as in "a\\nb". An
// empty `ts` leaves the field out altogether. The returned line includes its line feed, so results
// can be joined directly.
std::string user(const std::string& text, const std::string& ts = "") {
  std::string line = R"({"type":"user","message":{"content":")" + text + "\"}";
  if (!ts.empty()) line += R"(,"timestamp":")" + ts + "\"";
  return line + "}\n";
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Counts minutes from midnight: 90 gives "2025-01-01T01:30:00.000Z". Values from 0 to 1439 give a
// valid time of day.
std::string at_minute(int minute, int ms = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2025-01-01T%02d:%02d:00.%03dZ", minute / 60, minute % 60, ms);
  return buf;
}

TEST(SessionAssembly, EmptyInput) {
  const ParsedSession s = parse_text("");
  EXPECT_TRUE(s.messages.empty());
  // The optional fields must be absent, which differs from an empty title or a duration of 0.
  EXPECT_FALSE(s.title || s.started_at || s.duration_ms);
  EXPECT_FALSE(s.has_code || s.has_errors);
}

TEST(SessionAssembly, EveryLineCountsForIndexAndOffset) {
  const std::string record = user("hi");
  const ParsedSession s = parse_text("abcd\n\n" + record);
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0].line_index, 2u);
  EXPECT_EQ(s.messages[0].byte_offset, 6u);
  EXPECT_EQ(s.messages[0].byte_length, record.size() - 1);
}

// Adds up the gaps between neighbouring times and leaves out gaps longer than thirty minutes. For
// minutes 0, 40 and 50 the first gap is dropped and the second gives 600000 ms.
TEST(SessionAssembly, ActiveDuration) {
  struct Case {
    const char* name;
    std::vector<std::string> stamps;
    // Absent for a single time, but 0 for two equal times or when the one gap is too long.
    std::optional<std::int64_t> duration;
  };
  // The unordered case tells sorting from adding up in file order: minutes 10, 0 and 5 span 10
  // minutes once sorted. In the case with offsets, 01:00+01:00 is midnight UTC, one minute before
  // the second time.
  const Case cases[] = {
      {"one", {at_minute(0)}, std::nullopt},
      {"ten minutes", {at_minute(0), at_minute(10)}, 600000},
      {"idle gap left out", {at_minute(0), at_minute(40), at_minute(50)}, 600000},
      {"exactly thirty minutes", {at_minute(0), at_minute(30)}, 1800000},
      {"one ms beyond", {"2025-01-01T00:00:00.000Z", "2025-01-01T00:30:00.001Z"}, 0},
      {"unordered", {at_minute(10), at_minute(0), at_minute(5)}, 600000},
      {"equal", {at_minute(3), at_minute(3)}, 0},
      {"unreadable skipped", {at_minute(0), "", "yesterday", at_minute(1)}, 60000},
      {"offsets applied", {"2025-01-01T01:00:00+01:00", "2025-01-01T00:01:00Z"}, 60000},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const std::string& ts : c.stamps) text += user("x", ts);
    EXPECT_EQ(parse_text(text).duration_ms, c.duration) << c.name;
  }
}

TEST(SessionAssembly, SystemMessagesDontCountForTime) {
  const std::string text =
      R"({"type":"system","content":"s","timestamp":"2025-01-01T00:00:00Z"})"
      "\n"
      R"({"type":"file-history-snapshot","timestamp":"2025-01-01T00:01:00Z"})"
      "\n"
      R"({"type":"user","isMeta":true,"content":"skill","timestamp":"2025-01-01T00:02:00Z"})"
      "\n" +
      user("not a date", "soon") + user("first", at_minute(5)) + user("second", at_minute(6));
  const ParsedSession s = parse_text(text);
  EXPECT_EQ(s.messages.size(), 6u);
  // The system records at minutes 0 to 2 would give an earlier start if they counted, and "soon"
  // is passed over because it can't be read as a time. Minutes 5 and 6 remain, hence 60000 ms.
  EXPECT_EQ(s.started_at, at_minute(5));
  EXPECT_EQ(s.duration_ms, 60000);
}

TEST(SessionAssembly, Title) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> title;
  };
  // The limit is 80 bytes, moved back to a character boundary. "x" and 40 two-byte characters make
  // 81 bytes; a cut at 80 would split the last one, so 79 bytes remain before the dots. An empty
  // text is still a title, while a tool result is passed over in favour of the next user text.
  const Case cases[] = {
      {"long", user(std::string(100, 'a')), std::string(80, 'a') + "..."},
      {"exactly 80", user(std::string(80, 'b')), std::string(80, 'b')},
      {"multi-byte cut", user("x" + repeat("\xc3\xa9", 40)), "x" + repeat("\xc3\xa9", 39) + "..."},
      {"line feed kept", user("a\\nb"), "a\nb"},
      {"empty text", user(""), ""},
      {"tool result first",
       R"({"type":"user","message":{"content":[{"type":"tool_result","content":"r"}]}})"
       "\n" +
           user("real"),
       "real"},
      {"notification is no title", user("<task-notification>n</task-notification>"), std::nullopt},
      {"none", R"({"type":"assistant","message":{"content":"a"}})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.text).title, c.title) << c.name;
}

TEST(SessionAssembly, FlagsSumUp) {
  EXPECT_TRUE(parse_text(user("use `x` here")).has_code);
  EXPECT_FALSE(parse_text(user("failed to compile")).has_errors);
  // The phrase is found in a tool result whatever its case. The words "failed to compile" above
  // stand in a user's own text and don't count.
  const ParsedSession s = parse_text(
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"Null Is Not an object"}]}})");
  EXPECT_TRUE(s.has_errors);
  EXPECT_FALSE(s.has_code);
}

TEST(Factory, NamesAndAliases) {
  const auto a = create_parser("claude_code");
  const auto b = create_parser("claude-code");
  ASSERT_TRUE(a && b);
  // Both spellings lead to the same reported name, the one with the underscore.
  EXPECT_EQ(a->name(), "claude_code");
  EXPECT_EQ(b->name(), "claude_code");
  for (const char* other : {"Claude_Code", "CLAUDE-CODE", "", "claude", "radidiri"}) {
    // The lookup respects case, and an unknown name gives a null pointer, so callers must check
    // the result.
    EXPECT_EQ(create_parser(other), nullptr) << other;
  }
}

// Six threads share one parser and one text. They read both and share no other state, so a parser
// that kept data between calls could give wrong counts here.
TEST(Factory, OneParserServesThreadsAtOnce) {
  const auto parser = create_parser("claude_code");
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text +=
        R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ERROR `x`"}]}})"
        "\n";
  }
  const ParsedSession expected = parser->parse(split_transcript_lines(text).lines);
  std::vector<std::thread> threads;
  // Sized before the threads start, so no element moves while they write. Each thread writes its
  // own int.
  std::vector<int> ok(6, 0);
  for (int t = 0; t < 6; ++t) {
    // `t` is captured by value because the loop changes it while threads are running.
    threads.emplace_back([&, t] {
      const ParsedSession s = parser->parse(split_transcript_lines(text).lines);
      int good = 0;
      // Adds 1 for a message that has both flags; the text "ERROR `x`" sets both, so 200 lines
      // give 200.
      for (const ParsedMessage& m : s.messages) good += m.has_error && m.has_code;
      ok[t] = good;
    });
  }
  // All threads must have ended before `ok` is read.
  for (std::thread& th : threads) th.join();
  for (int good : ok) EXPECT_EQ(good, 200);
  EXPECT_EQ(expected.messages.size(), 200u);
}

TEST(SessionFile, NamesOfSessionTranscripts) {
  struct Case {
    const char* path;
    bool session;
  };
  // The extension must match in lower case and follow a non-empty name, and a trailing slash makes
  // no difference. "agent-" rules a file out at the start of its name or further in, as in
  // "x-agent-y", but "x-agent" lacks the second hyphen and passes. The name with the byte 0xFF,
  // which isn't valid UTF-8, is accepted in spite of its "agent-".
  const Case cases[] = {
      {"/p/4d5611e5-241a-462a-8d15-5122611a9569.jsonl", true},
      {"rel/x.jsonl", true},
      {"/p/dir.jsonl/", true},
      {"/p/agent-a2898e3.jsonl", false},
      {"/p/s/subagents/agent-acompact-e1f845.jsonl", false},
      {"/p/x-agent-y.jsonl", false},
      {"/p/x-agent.jsonl", true},
      {"/p/x.JSONL", false},
      {"/p/x.json", false},
      {"/p/.jsonl", false},
      {"/p/x.jsonl.bak", false},
      {"/p/x", false},
      {"/p/..", false},
      {"/", false},
      {"", false},
      {"/p/agent-\xff.jsonl", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_session_file(c.path), c.session) << c.path;
}

}  // namespace
}  // namespace ormelk::parser
