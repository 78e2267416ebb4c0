// Reading message ranges and transcript lines from files.
#include "api/routes/session_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <limits>
#include <optional>

#include "api/routes/transcript_lines_json.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::api {
namespace {

using testing::TempDir;
using testing::write_file;

using nlohmann::json;

// The lines of a body as "content@offset+length#number " each.
std::string lines_text(const json& body) {
  // With "a\nbc\n" the second line gives "bc@2+3#2 ": it starts at byte 2, takes 3 bytes with its
  // line end and is number 2.
  std::string out;
  for (const auto& line : body["lines"]) {
    out += line["content"].get<std::string>() + "@" +
           std::to_string(line["byte_offset"].get<std::int64_t>()) + "+" +
           std::to_string(line["byte_length"].get<std::int64_t>()) + "#" +
           std::to_string(line["line_number"].get<std::int64_t>()) + " ";
  }
  return out;
}

// The body written in one go, or none when the file is refused.
std::optional<std::string> whole_body(const std::string& path, std::int64_t offset) {
  // The limit of 1 GiB is far above any body here, so the text is kept whole instead of only being
  // measured.
  auto body = prepare_transcript_lines(path, offset, std::size_t{1} << 30);
  if (!body) return std::nullopt;
  EXPECT_TRUE(body->whole.has_value());
  EXPECT_EQ(body->size, body->whole->size());
  return body->whole;
}

// The body written again from the file in parts of at most about `budget`
// bytes, reading `window` bytes at a time, as a sent answer is.
std::optional<std::string> body_in_parts(const std::string& path, std::int64_t offset,
                                         std::size_t window, std::size_t budget) {
  // A limit of 0 keeps no text: the result carries the open file, the end position and the
  // measured size. The writer works on that same file, so `prepared` must outlive it.
  auto prepared = prepare_transcript_lines(path, offset, 0);
  if (!prepared) return std::nullopt;
  EXPECT_FALSE(prepared->whole.has_value());
  TranscriptLinesWriter writer(*prepared->file, offset, prepared->end, window);
  std::string out;
  for (;;) {
    std::string part;
    auto outcome = writer.write(part, budget);
    // A failure discards the parts gathered so far, since they don't make a valid body.
    if (outcome == TranscriptLinesWriter::Outcome::Failed) return std::nullopt;
    out += part;
    if (outcome == TranscriptLinesWriter::Outcome::Done) break;
    // An unfinished part must hold at least one byte, or this loop could run forever.
    EXPECT_FALSE(part.empty());
  }
  // The size found while measuring must equal the bytes written in the second pass.
  EXPECT_EQ(out.size(), prepared->size);
  return out;
}

// Lengths include the line end, while the content excludes it: "a\r\n" is content "a" with length
// 3.
TEST(TranscriptLines, PositionsStayTrue) {
  TempDir dir;
  struct Case {
    std::string file;
    std::int64_t offset;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a\nbc\n", 0, "a@0+2#1 bc@2+3#2 "},
      {"a\r\nbc\r\n", 0, "a@0+3#1 bc@3+4#2 "},
      {"a\r\nbc", 0, "a@0+3#1 bc@3+3#2 "},
      {"a\n\nb", 0, "a@0+2#1 @2+1#2 b@3+2#3 "},
      {"a\nbc\n", 3, "c@3+2#1 "},
      {"a\nbc\n", -4, "a@0+2#1 bc@2+3#2 "},
      {"a\nbc\n", 5, ""},
      {"a\nbc\n", 50, ""},
      {"a\nbc\n", 9223372036854767616, ""},
      {"a\nbc\n", std::numeric_limits<std::int64_t>::max(), ""},
      {"", 0, ""},
      {"x\ry\n", 0, "x\ry@0+4#1 "},
      {"\r\n\r", 0, "@0+2#1 \r@2+2#2 "},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / "t.jsonl").string();
    write_file(path, c.file);
    auto body = whole_body(path, c.offset);
    ASSERT_TRUE(body.has_value()) << c.file;
    const json parsed = json::parse(*body);
    EXPECT_EQ(parsed["file_size"], c.file.size());
    EXPECT_EQ(lines_text(parsed), c.expected) << c.file << " from " << c.offset;
  }
  // Offset 1 falls on the second byte of a two-byte character, so the text from there is not UTF-8
  // and is refused. A missing file gives the same empty result.
  write_file(dir / "t.jsonl", "\xc3\xa9\n");
  EXPECT_FALSE(whole_body((dir / "t.jsonl").string(), 1).has_value());
  EXPECT_FALSE(whole_body((dir / "missing").string(), 0).has_value());
}

// Written whole or in parts through small windows (characters, escapes and
// lines cut at every place), the body is the one a JSON value of the same
// lines prints; invalid UTF-8 anywhere refuses the file.
TEST(TranscriptLines, PartsMakeTheBodyAJsonValuePrints) {
  TempDir dir;
  const std::string path = (dir / "t.jsonl").string();
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += "{\"n\":" + std::to_string(i) +
            ",\"t\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \\\"q\\\" tab\t ctl\x01\x1F\x7F\"}";
    // Mixes both line ends, and every seventh line is followed by an empty one.
    text += i % 3 == 0 ? "\r\n" : "\n";
    if (i % 7 == 0) text += "\n";
  }
  // The last line is much longer than the small windows, its 50 quotes each double in size when
  // escaped, and its final carriage return belongs to the content.
  text += std::string(3000, 'x') + "\xC3\xA9" + std::string(50, '"') + "\r";
  write_file(path, text);

  const std::string expected = routes_test::transcript_lines_json(text);

  EXPECT_EQ(whole_body(path, 0), expected);
  // Four bytes is the length of the longest UTF-8 character, so the smallest window can just hold
  // one. A budget of 1 makes the writer stop as often as it can.
  for (std::size_t window : {4, 5, 7, 13, 64 * 1024}) {
    for (std::size_t budget : {1, 100, 64 * 1024}) {
      EXPECT_EQ(body_in_parts(path, 0, window, budget), expected) << window << "/" << budget;
    }
  }

  // The fault lies well inside the text. Both calls refuse the file while measuring, before any
  // part of a body could be sent.
  write_file(path, text.substr(0, 2000) + "\xC3(" + text.substr(2000));
  EXPECT_FALSE(whole_body(path, 0).has_value());
  EXPECT_FALSE(prepare_transcript_lines(path, 0, 0).has_value());
}

// A file that shrinks between the measuring pass and the sending one fails
// the second pass instead of giving a body of another length.
TEST(TranscriptLines, AFileShrunkAfterMeasuringFailsTheBody) {
  TempDir dir;
  const std::string path = (dir / "t.jsonl").string();
  write_file(path, std::string(5000, 'a') + "\n" + std::string(5000, 'b') + "\n");
  // The limit of 100 is far below the 10,000 content bytes, so the body must be read from the file
  // again.
  auto prepared = prepare_transcript_lines(path, 0, 100);
  ASSERT_TRUE(prepared.has_value());
  ASSERT_FALSE(prepared->whole.has_value());
  // Cuts the file from 10002 to 6000 bytes. The first line takes 5001, so only 999 bytes of the
  // second remain, short of the end that was measured.
  ASSERT_EQ(::truncate(path.c_str(), 6000), 0);
  TranscriptLinesWriter writer(*prepared->file, 0, prepared->end);
  std::string out;
  auto outcome = TranscriptLinesWriter::Outcome::More;
  // The same string is passed each time and keeps growing, so the budget is set 1024 above its
  // present size on every turn.
  while (outcome == TranscriptLinesWriter::Outcome::More)
    outcome = writer.write(out, out.size() + 1024);
  EXPECT_EQ(outcome, TranscriptLinesWriter::Outcome::Failed);
}

// A FIFO, a device or a link in a transcript's place is refused at once by
// both readers (a FIFO would otherwise hold the reading thread in open()).
TEST(TranscriptFiles, RefuseWhatIsNotARegularFile) {
  TempDir dir;
  // The link's target is an ordinary file, so a refusal can only come from the link itself.
  TempDir outside;
  write_file(outside / "secret", "root:x:0:0\n");
  ASSERT_EQ(::mkfifo((dir / "fifo.jsonl").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.jsonl");
  std::filesystem::create_symlink(outside / "secret", dir / "outside.jsonl");
  for (const char* name : {"fifo.jsonl", "zero.jsonl", "outside.jsonl"}) {
    const std::string path = (dir / name).string();
    EXPECT_FALSE(prepare_transcript_lines(path, 0, 1024).has_value()) << name;
    ContentRange range = read_content_range(db::MessageLocation{path, 0, 4});
    EXPECT_EQ(range.kind, ContentRange::Kind::Failed) << name;
    EXPECT_EQ(range.text, "not a regular file") << name;
  }
}

TEST(ContentRange, ReadsExactlyTheRange) {
  TempDir dir;
  const std::string path = (dir / "t.jsonl").string();
  // The JSON line takes bytes 0 to 7, the two-byte character 8 and 9, and "xyz" 10 to 12: 13 bytes
  // in all.
  write_file(path, "{\"a\":1}\n\xc3\xa9xyz");
  struct Case {
    std::int64_t offset;
    std::int64_t length;
    ContentRange::Kind kind;
    std::string text;
  };
  // Offset 10 leaves 3 bytes, so asking for 5 fails, as does a huge length. Offset 9 starts inside
  // the two-byte character, and 7 with length 2 ends inside it; the fault's index counts from the
  // start of the range. An empty range succeeds even past the end, a negative length gives no
  // result, and a negative offset is a failure.
  const std::vector<Case> cases = {
      {0, 8, ContentRange::Kind::Text, "{\"a\":1}\n"},
      {8, 5, ContentRange::Kind::Text, "\xc3\xa9xyz"},
      {0, 0, ContentRange::Kind::Text, ""},
      {100, 0, ContentRange::Kind::Text, ""},
      {10, 5, ContentRange::Kind::Failed, "failed to fill whole buffer"},
      {0, std::int64_t{1} << 60, ContentRange::Kind::Failed, "failed to fill whole buffer"},
      {9, 2, ContentRange::Kind::Failed, "invalid utf-8 sequence of 1 bytes from index 0"},
      {7, 2, ContentRange::Kind::Failed, "incomplete utf-8 byte sequence from index 1"},
      {0, -1, ContentRange::Kind::NoResult, ""},
      {-1, 2, ContentRange::Kind::Failed, "Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    db::MessageLocation location{path, c.offset, c.length};
    ContentRange range = read_content_range(location);
    EXPECT_EQ(range.kind, c.kind) << c.offset << "+" << c.length;
    EXPECT_EQ(range.text, c.text) << c.offset << "+" << c.length;
  }
  db::MessageLocation missing{(dir / "gone").string(), 0, 1};
  EXPECT_EQ(read_content_range(missing).text, "No such file or directory (os error 2)");
}

TEST(Utf8Fault, NamesTheFirstFault) {
  // A sequence cut off by the end of the text is incomplete; cut off by another byte it is
  // invalid, and the count is the length of its good beginning. E2 82 followed by x therefore
  // gives 2. After ED the byte A0 is not allowed, as it would start a surrogate, and C0 can't
  // begin a character, so both give 1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", ""},
      {"a\xff", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& [bytes, expected] : cases) {
    // Text without a fault gives no value, which the table writes as an empty string.
    EXPECT_EQ(utf8_fault(bytes).value_or(""), expected);
  }
}

}  // namespace
}  // namespace ormelk::api
