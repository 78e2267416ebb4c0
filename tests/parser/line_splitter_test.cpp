// Splitting into lines, consumed size, UTF-8 over the consumed part.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "parser/line_splitter.hpp"
#include "parser/transcript_text.hpp"

namespace ormelk::parser {
namespace {

// Owns a copy of the line's text, and the defaulted comparison lets EXPECT_EQ compare whole
// vectors of pieces.
struct Piece {
  std::string text;
  std::uint64_t offset;
  bool operator==(const Piece&) const = default;
};

std::vector<Piece> pieces(const TranscriptLines& split) {
  std::vector<Piece> out;
  for (const TranscriptLine& line : split.lines)
    out.push_back({std::string(line.text), line.offset});
  return out;
}

TEST(LineSplitter, LinesOffsetsAndEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Piece> lines;
    // Bytes up to and including the last line feed: "a\nbc" gives 2 of 4, and a text without a
    // line feed gives 0.
    std::uint64_t terminated;
  };
  // Blank lines are kept so that an index in the result is the line's real number in the text.
  // Just one CR is dropped, and only directly before a line feed, so "a\r\r\n" leaves "a\r" and an
  // unterminated "b\r" stays whole.
  const Case cases[] = {
      {"empty", "", {}, 0},
      {"one terminated", "ab\n", {{"ab", 0}}, 3},
      {"blank lines stay", "a\n\nb\n", {{"a", 0}, {"", 2}, {"b", 3}}, 5},
      {"unterminated tail", "a\nbc", {{"a", 0}, {"bc", 2}}, 2},
      {"only a tail", "abc", {{"abc", 0}}, 0},
      {"crlf", "a\r\nb\r\n", {{"a", 0}, {"b", 3}}, 6},
      {"one cr only", "a\r\r\n", {{"a\r", 0}}, 4},
      {"cr in tail kept", "a\nb\r", {{"a", 0}, {"b\r", 2}}, 2},
      {"lone line feed", "\n", {{"", 0}}, 1},
  };
  for (const Case& c : cases) {
    const TranscriptLines split = split_transcript_lines(c.text);
    EXPECT_EQ(pieces(split), c.lines) << c.name;
    EXPECT_EQ(split.terminated_size, c.terminated) << c.name;
    EXPECT_EQ(split.total_size, c.text.size()) << c.name;
  }
}

const std::string kRecord = R"({"type":"user","message":{"content":"hi"}})";

// Terminated lines count as consumed whether or not they hold a message; an unterminated tail
// counts only if it gives one. With the 42-byte kRecord, a complete tail ends at 42 + 1 + 42 = 85,
// while a half tail leaves the size at 43.
TEST(ConsumedSize, UnfinishedTailWaits) {
  const auto parser = create_parser("claude_code");
  struct Case {
    const char* name;
    std::string text;
    std::size_t messages;
    std::uint64_t consumed;
  };
  const std::string half = kRecord.substr(0, 20);
  const Case cases[] = {
      {"all terminated", kRecord + "\n" + kRecord + "\n", 2, 2 * (kRecord.size() + 1)},
      {"complete tail is consumed", kRecord + "\n" + kRecord, 2, 2 * kRecord.size() + 1},
      {"half tail waits", kRecord + "\n" + half, 1, kRecord.size() + 1},
      {"only a half record", half, 0, 0},
      {"tail without a message waits", kRecord + "\n{\"type\":\"progress\"}", 1,
       kRecord.size() + 1},
      {"crlf with complete tail", kRecord + "\r\n" + kRecord, 2, 2 * kRecord.size() + 2},
      {"trailing non-message line is consumed", kRecord + "\nnoise\n", 1, kRecord.size() + 7},
  };
  for (const Case& c : cases) {
    const TranscriptParse r = parse_transcript_text(*parser, c.text);
    EXPECT_EQ(r.session.messages.size(), c.messages) << c.name;
    EXPECT_EQ(r.consumed_size, c.consumed) << c.name;
  }
}

// A record appended in two halves: the first parse leaves the half alone,
// the parse from the consumed size onward gets the whole record once.
TEST(ConsumedSize, RecordWrittenInTwoHalvesIsParsedOnceWhole) {
  const auto parser = create_parser("claude_code");
  const std::string first = kRecord + "\n" + kRecord.substr(0, 25);
  const TranscriptParse a = parse_transcript_text(*parser, first);
  ASSERT_EQ(a.session.messages.size(), 1u);
  const std::string file = kRecord + "\n" + kRecord + "\n";
  // The first parse stops at 43, just past the first line feed, so the delta starts with the
  // second record and its message has offset 0 there.
  const std::string delta = file.substr(a.consumed_size);
  const TranscriptParse b = parse_transcript_text(*parser, delta);
  ASSERT_EQ(b.session.messages.size(), 1u);
  EXPECT_EQ(b.session.messages[0].byte_offset + a.consumed_size, kRecord.size() + 1);
  EXPECT_EQ(b.session.messages[0].search_content, "hi");
  EXPECT_EQ(a.consumed_size + b.consumed_size, file.size());
}

TEST(Utf8Check, OnlyTheConsumedPartMustBeValid) {
  const auto parser = create_parser("claude_code");
  // The size lands inside a multi-byte character of a record being written.
  const std::string cut = kRecord + "\n" + R"({"type":"user","content":"caf)" + "\xc3";
  // The lone lead byte sits in the unterminated tail, which is not consumed, so the parse must
  // succeed and stop after the first line.
  const TranscriptParse r = parse_transcript_text(*parser, cut);
  EXPECT_EQ(r.session.messages.size(), 1u);
  EXPECT_EQ(r.consumed_size, kRecord.size() + 1);

  // Here the bad byte is in a terminated line, so the whole parse is refused. The 27 is the first
  // record's line feed plus the 26 bytes before \xff, which shows that the position is counted
  // from the start of the text.
  const std::string bad = kRecord + "\n" + R"({"type":"user","content":")" + "\xff\"}\n" + kRecord;
  try {
    parse_transcript_text(*parser, bad);
    // Without this, a parse that accepts the bad byte would skip the handler and the test would
    // pass.
    FAIL() << "invalid UTF-8 accepted";
  } catch (const base::ServiceError& e) {
    EXPECT_EQ(e.kind(), base::ErrorKind::Io);
    EXPECT_EQ(e.detail(), "invalid UTF-8 at byte " + std::to_string(kRecord.size() + 27));
  }
}

}  // namespace
}  // namespace ormelk::parser
