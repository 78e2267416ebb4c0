// Reading message ranges and transcript lines from files.
#include "api/session_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "support/temp_dir.hpp"

namespace ormelk::api {
namespace {

using testing::TempDir;
using testing::write_file;

// Packs each line as content@offset+length#number, so a case states its whole result in one
// string. The content comes without its line ending while the length counts it: "a\r\n" gives
// "a@0+3#1".
std::string lines_text(const TranscriptLines& read) {
  std::string out;
  for (const auto& line : read.lines) {
    out += line.content + "@" + std::to_string(line.byte_offset) + "+" +
           std::to_string(line.byte_length) + "#" + std::to_string(line.line_number) + " ";
  }
  return out;
}

TEST(TranscriptLines, PositionsStayTrue) {
  TempDir dir;
  struct Case {
    std::string file;
    std::int64_t offset;
    std::string expected;
  };
  // Offsets stay absolute in the file, but line numbers restart at 1 where the read starts: offset
  // 3 in "a\nbc\n" falls inside "bc" and gives "c@3+2#1". A negative offset reads from the start,
  // and one at or past the end succeeds without lines. 9223372036854767616 is 8192 below 2^63, so
  // adding 8192 to it would overflow. A lone carriage return does not end a line.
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
  };
  for (const Case& c : cases) {
    write_file(dir / "t.jsonl", c.file);
    auto read = read_transcript_lines((dir / "t.jsonl").string(), c.offset);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->file_size, static_cast<std::int64_t>(c.file.size()));
    EXPECT_EQ(lines_text(*read), c.expected) << c.file << " from " << c.offset;
  }
  // These two bytes form one character, so offset 1 starts in its middle and the rest is not valid
  // UTF-8; the whole read then yields no value.
  write_file(dir / "t.jsonl", "\xc3\xa9\n");
  EXPECT_FALSE(read_transcript_lines((dir / "t.jsonl").string(), 1).has_value());
  EXPECT_FALSE(read_transcript_lines((dir / "missing").string(), 0).has_value());
}

// A FIFO, a device or a link in a transcript's place is refused at once by
// both readers (a FIFO would otherwise hold the reading thread in open()).
TEST(TranscriptFiles, RefuseWhatIsNotARegularFile) {
  TempDir dir;
  TempDir outside;
  write_file(outside / "secret", "root:x:0:0\n");
  ASSERT_EQ(::mkfifo((dir / "fifo.jsonl").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.jsonl");
  // This link leads to an ordinary file, so its refusal shows that the link itself is judged, not
  // what it points to.
  std::filesystem::create_symlink(outside / "secret", dir / "outside.jsonl");
  for (const char* name : {"fifo.jsonl", "zero.jsonl", "outside.jsonl"}) {
    const std::string path = (dir / name).string();
    EXPECT_FALSE(read_transcript_lines(path, 0).has_value()) << name;
    ContentRange range = read_content_range(db::MessageLocation{path, 0, 4});
    EXPECT_EQ(range.kind, ContentRange::Kind::Failed) << name;
    EXPECT_EQ(range.text, "not a regular file") << name;
  }
}

TEST(ContentRange, ReadsExactlyTheRange) {
  TempDir dir;
  const std::string path = (dir / "t.jsonl").string();
  // The file has 13 bytes: 8 for the first line, 2 for the accented letter at offset 8 and 3 for
  // xyz.
  write_file(path, "{\"a\":1}\n\xc3\xa9xyz");
  struct Case {
    std::int64_t offset;
    std::int64_t length;
    ContentRange::Kind kind;
    std::string text;
  };
  // Indexes in the fault texts count from the start of the range: 7+2 takes the newline and half
  // of the letter, so the fault is at index 1. From offset 10 just 3 bytes remain, so 5 cannot be
  // filled. A zero length succeeds even past the end.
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
  // Incomplete means the text ends inside a character that more bytes could finish. Invalid counts
  // the good bytes before the break: two when \xe2\x82 is followed by x, but one for \xed\xa0,
  // whose second byte would already encode a surrogate.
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
    EXPECT_EQ(utf8_fault(bytes).value_or(""), expected);
  }
}

}  // namespace
}  // namespace ormelk::api
