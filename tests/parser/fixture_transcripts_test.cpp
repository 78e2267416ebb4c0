// The parser against real transcripts, as they are on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "parser/line_splitter.hpp"
#include "parser/session_parser.hpp"
#include "parser/transcript_text.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::parser {
namespace {

namespace fs = std::filesystem;

const fs::path kProject = fs::path(ORMELK_FIXTURES) / "transcripts" / "-home-USER-projects-spotter";

// Expected figures for one transcript. The three role counts add up to messages, as in 153 + 254 +
// 21 = 428, while tool_uses and tool_results count messages already included there.
struct FixtureCase {
  const char* file;
  std::size_t messages;
  std::size_t users, assistants, systems;
  std::size_t tool_uses, tool_results;
  const char* title;
  const char* started_at;
  std::int64_t duration_ms;
  bool has_code, has_errors;
};

// The first title is cut to 80 characters followed by three dots; the shorter ones stand whole.
// Adding a transcript to the tree also means raising the count in FixtureTree.
const FixtureCase kFixtures[] = {
    {"4d5611e5-241a-462a-8d15-5122611a9569.jsonl", 428, 153, 254, 21, 150, 150,
     "Work on bead spotter-dov. Run bd show spotter-dov to see the issue details and b...",
     "2026-02-12T16:02:25.284Z", 3008191, true, true},
    {"55604662-cf2a-4331-851a-ec234028f8ca.jsonl", 12, 4, 5, 3, 2, 2,
     "mix phx.server doesnt seem to start", "2026-02-10T21:11:56.846Z", 5634, false, false},
    {"d6e0bada-1959-4eec-a9d2-0bfade768d8f.jsonl", 27, 12, 9, 6, 6, 6,
     "start phoenix in background", "2026-02-10T22:57:54.684Z", 112064, true, true},
};

class FixtureTranscript : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(FixtureTranscript, SessionFiguresAndMessageKinds) {
  const FixtureCase& c = GetParam();
  const std::string text = testing::read_file(kProject / c.file);
  ASSERT_FALSE(text.empty());
  const auto parser = create_parser("claude_code");
  const TranscriptParse result = parse_transcript_text(*parser, text);
  const ParsedSession& s = result.session;

  EXPECT_EQ(result.consumed_size, text.size());
  ASSERT_EQ(s.messages.size(), c.messages);
  // operator[] gives 0 for a role or type that did not occur, so the comparisons below need no
  // look-up first. As the expected role counts sum to messages, a message with any other role
  // leaves one of them short.
  std::map<std::string, std::size_t> roles, tool_types;
  for (const ParsedMessage& m : s.messages) {
    ++roles[m.role];
    if (m.tool_type) ++tool_types[*m.tool_type];
  }
  EXPECT_EQ(roles["user"], c.users);
  EXPECT_EQ(roles["assistant"], c.assistants);
  EXPECT_EQ(roles["system"], c.systems);
  EXPECT_EQ(tool_types["use"], c.tool_uses);
  EXPECT_EQ(tool_types["result"], c.tool_results);
  EXPECT_EQ(s.title, c.title);
  EXPECT_EQ(s.started_at, c.started_at);
  EXPECT_EQ(s.duration_ms, c.duration_ms);
  EXPECT_EQ(s.has_code, c.has_code);
  EXPECT_EQ(s.has_errors, c.has_errors);
}

TEST_P(FixtureTranscript, OffsetsAndLengthsAreTheRecordsBytes) {
  const std::string text = testing::read_file(kProject / GetParam().file);
  const auto parser = create_parser("claude_code");
  const ParsedSession s = parse_transcript_text(*parser, text).session;
  const TranscriptLines split = split_transcript_lines(text);
  std::uint64_t previous = 0;
  for (const ParsedMessage& m : s.messages) {
    ASSERT_LT(m.line_index, split.lines.size());
    EXPECT_EQ(m.byte_offset, split.lines[m.line_index].offset);
    // The bound is asserted first because the byte after the record is read next. A record ending
    // exactly at text.size() passes it, and text[size()] then reads as the string's NUL, which
    // fails the line-feed check without leaving the buffer.
    ASSERT_LE(m.byte_offset + m.byte_length, text.size());
    EXPECT_TRUE(m.byte_offset == 0 || text[m.byte_offset - 1] == '\n');
    EXPECT_EQ(text[m.byte_offset + m.byte_length], '\n');
    // With exceptions off, broken JSON comes back as a discarded value, which is_object() rejects,
    // so a range that loses the closing brace fails here.
    const auto record =
        nlohmann::json::parse(text.substr(m.byte_offset, m.byte_length), nullptr, false);
    ASSERT_TRUE(record.is_object()) << "at " << m.byte_offset;
    EXPECT_EQ(record.value("timestamp", std::string()), m.timestamp);
    EXPECT_GE(m.byte_offset, previous);
    // The 1 steps over the line feed: a record of 10 bytes at offset 0 makes the next one start at
    // 11 or later. Lines without a message leave gaps, hence >= and not equality above.
    previous = m.byte_offset + m.byte_length + 1;
  }
}

// The same transcript written with CRLF line ends: the messages are the same
// and each range still holds exactly its record.
TEST_P(FixtureTranscript, CrlfLineEndsKeepOffsetsOnTheRealLines) {
  const std::string lf = testing::read_file(kProject / GetParam().file);
  std::string crlf;
  for (char ch : lf) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  const auto parser = create_parser("claude_code");
  const ParsedSession a = parse_transcript_text(*parser, lf).session;
  const ParsedSession b = parse_transcript_text(*parser, crlf).session;
  ASSERT_EQ(a.messages.size(), b.messages.size());
  for (std::size_t i = 0; i < a.messages.size(); ++i) {
    const ParsedMessage& x = a.messages[i];
    const ParsedMessage& y = b.messages[i];
    EXPECT_EQ(y.line_index, x.line_index);
    EXPECT_EQ(y.byte_offset, x.byte_offset + x.line_index);  // one extra byte per earlier line
    EXPECT_EQ(y.byte_length, x.byte_length);
    EXPECT_EQ(crlf.substr(y.byte_offset, y.byte_length), lf.substr(x.byte_offset, x.byte_length));
    EXPECT_EQ(crlf.substr(y.byte_offset + y.byte_length, 2), "\r\n");
    EXPECT_EQ(y.search_content, x.search_content);
  }
  EXPECT_EQ(a.title, b.title);
  EXPECT_EQ(a.duration_ms, b.duration_ms);
}

// Parsing a file in two parts, cut at a line end, gives the messages of the
// whole parse once the second part's offsets are moved by the cut.
TEST_P(FixtureTranscript, TailParseRebasesOntoTheWholeParse) {
  const std::string text = testing::read_file(kProject / GetParam().file);
  // The + 1 keeps the line feed in the head, so the cut falls between two records. Were there no
  // line feed in the second half, npos + 1 would wrap to 0 and the tail would be the whole text.
  const std::size_t cut = text.find('\n', text.size() / 2) + 1;
  const auto parser = create_parser("claude_code");
  const ParsedSession whole = parse_transcript_text(*parser, text).session;
  const ParsedSession head = parse_transcript_text(*parser, text.substr(0, cut)).session;
  const ParsedSession tail = parse_transcript_text(*parser, text.substr(cut)).session;
  ASSERT_EQ(head.messages.size() + tail.messages.size(), whole.messages.size());
  const std::uint64_t head_lines = split_transcript_lines(text.substr(0, cut)).lines.size();
  for (std::size_t i = 0; i < tail.messages.size(); ++i) {
    const ParsedMessage& w = whole.messages[head.messages.size() + i];
    // The tail is parsed as a text of its own, counting bytes and lines from 0: with a cut at 500,
    // its offset 20 stands for 520 in the whole file.
    EXPECT_EQ(tail.messages[i].byte_offset + cut, w.byte_offset);
    EXPECT_EQ(tail.messages[i].line_index + head_lines, w.line_index);
    EXPECT_EQ(tail.messages[i].role, w.role);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureTranscript, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) {
                           // The first eight characters, such as "4d5611e5", serve as the test
                           // name because gtest allows no dashes or dots there. They must stay
                           // unique among the fixtures.
                           return std::string(info.param.file).substr(0, 8);
                         });

TEST(FixtureTree, OnlySessionTranscriptsAreSessionFiles) {
  std::size_t sessions = 0, agents = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kProject)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
    const bool agent = entry.path().filename().string().starts_with("agent-");
    EXPECT_EQ(is_session_file(entry.path()), !agent) << entry.path();
    (agent ? agents : sessions)++;
  }
  // The exact counts keep the loop from passing on an empty or partly copied tree, where few or no
  // paths would have been checked.
  EXPECT_EQ(sessions, 3u);
  EXPECT_EQ(agents, 2u);
}

}  // namespace
}  // namespace ormelk::parser
