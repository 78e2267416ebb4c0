// Building the two marker requests: reading message bytes from the
// transcript, elision, and the request texts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/golden.hpp"
#include "ai/markers/message_bytes.hpp"
#include "ai/markers/prompts.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ormelk::ai;
using ormelk::testing::golden;
using ormelk::testing::TempDir;
using ormelk::testing::write_file;

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(MessageBytes, RangesAndFailures) {
  TempDir dir;
  const std::string path = (dir / "t.jsonl").string();
  // The file is 10 bytes long: "abc" and its newline fill 0 to 3, "caf" 4 to 6, the two-byte
  // letter 7 and 8, and the last newline 9.
  write_file(path,
             "abc\n"
             "caf\xC3\xA9\n");  // 'é' at bytes 7..8
  struct Case {
    std::int64_t offset, length;
    std::string expected;  // text, or the failure's prefix after "!"
  };
  // A range may end exactly at byte 10, and an empty range may start there, but offset 11 fails
  // even with length 0. The largest 64-bit values check that offset plus length is not simply
  // added, since that sum would overflow.
  const Case cases[] = {
      {0, 3, "abc"},
      {4, 6, "caf\xC3\xA9\n"},
      {2, 0, ""},
      {10, 0, ""},
      {8, 2, "!Failed to decode UTF-8: "},  // starts inside 'é'
      {4, 4, "!Failed to decode UTF-8: "},  // ends inside 'é'
      {6, 5, "!Failed to read: "},          // past the end
      {11, 0, "!Failed to read: "},
      {-1, 2, "!Failed to read: "},
      {0, -2, "!Failed to read: "},
      {0, std::numeric_limits<std::int64_t>::max(), "!Failed to read: "},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
       "!Failed to read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    auto got = read_message_bytes(path, c.offset, c.length);
    // The "!" is a marker used by the table alone, so it is cut off before the error is compared.
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(starts_with(got.error(), c.expected.substr(1))) << got.error();
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value(), c.expected);
    }
  }
}

// Only a regular file at the path is read: a symbolic link (to a readable
// file) or a FIFO is a failed read, and opening a FIFO does not wait.
TEST(MessageBytes, OnlyARegularFileIsRead) {
  TempDir dir;
  write_file(dir / "t.jsonl", "abc\n");
  std::filesystem::create_symlink(dir / "t.jsonl", dir / "link.jsonl");
  // Nothing ever writes to this FIFO, so an open that waited for a writer would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo.jsonl").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.jsonl");
  const struct {
    const char* name;
    std::string expected;  // text, or the failure after "!"
  } cases[] = {
      {"t.jsonl", "abc"},
      {"link.jsonl", "!Failed to open file: not a regular file"},
      {"fifo.jsonl", "!Failed to open file: not a regular file"},
      {"folder.jsonl", "!Failed to open file: not a regular file"},
      {"gone.jsonl", "!Failed to open file: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Every case asks for the same three bytes. The link points at a file that holds them, so its
    // failure can come only from the kind of file.
    auto got = read_message_bytes((dir / c.name).string(), 0, 3);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), c.expected.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(got.value(), c.expected) << c.name;
    }
  }
}

TEST(MarkerElision, LimitsAndCuts) {
  // The table shows limits of 300 for a user message, 400 for the other roles used, "User"
  // included, and 800 when the message has an error. A cut keeps half the limit at each end.
  const std::string a150(150, 'a'), b150(150, 'b');
  const std::string e = "\xC3\xA9";  // 2 bytes, 1 character
  std::string twobyte;
  // Two bytes per character separate the two measures: 400 bytes exceed the user limit of 300, yet
  // 200 characters do not, so such a text must stay whole.
  for (int i = 0; i < 200; ++i) twobyte += e;  // 400 bytes, 200 characters
  struct Case {
    std::string role;
    bool has_error;
    std::string body, expected;
  };
  // For a user body of 301 characters, 150 are kept on each side and 1 is omitted. In the last
  // case 400 two-byte characters keep 150 at each end, which is 300 bytes, and 100 are reported as
  // omitted: the count is of characters, not bytes.
  const Case cases[] = {
      {"user", false, std::string(300, 'x'), std::string(300, 'x')},
      {"user", false, a150 + "c" + b150, a150 + "...[1 chars omitted]..." + b150},
      {"User", false, std::string(400, 'x'), std::string(400, 'x')},
      {"human", false, std::string(401, 'x'),
       std::string(200, 'x') + "...[1 chars omitted]..." + std::string(200, 'x')},
      {"user", true, std::string(800, 'x'), std::string(800, 'x')},
      {"assistant", true, std::string(1000, 'x'),
       std::string(400, 'x') + "...[200 chars omitted]..." + std::string(400, 'x')},
      // Over the byte limit but not over 2 x half characters: unchanged.
      {"user", false, twobyte.substr(0, 600), twobyte.substr(0, 600)},
      {"assistant", false, twobyte, twobyte},
      // Multi-byte characters are counted and cut whole.
      {"user", false, twobyte + twobyte,
       twobyte.substr(0, 300) + "...[100 chars omitted]..." + twobyte.substr(0, 300)},
  };
  for (const auto& c : cases) {
    MarkerMessage m;
    m.role = c.role;
    m.has_error = c.has_error;
    // The limit is worked out from the role and the error flag alone, and the cut then sees just
    // the text and that number.
    EXPECT_EQ(elide_message_body(c.body, elision_limit(m)), c.expected)
        << c.role << " " << c.body.size();
  }
}

struct Transcript {
  TempDir dir;
  std::string path = (dir / "s.jsonl").string();
  std::string bytes;

  // The whole file is rewritten on each call, so a message can be read as soon as it is returned.
  // Earlier offsets stay valid because the text only grows at its end.
  MarkerMessage add(std::int32_t seq, std::string role, const std::string& line,
                    std::optional<std::string> preview = {}) {
    MarkerMessage m;
    m.sequence_num = seq;
    m.role = std::move(role);
    m.byte_offset = static_cast<std::int64_t>(bytes.size());
    m.byte_length = static_cast<std::int64_t>(line.size());
    m.timestamp = "2026-01-02T03:04:05.000Z";
    m.content_preview = std::move(preview);
    bytes += line + "\n";
    write_file(path, bytes);
    return m;
  }
};

TEST(MarkerRequests, Phase1RequestBytes) {
  Transcript t;
  const std::string a150(150, 'a'), b150(150, 'b');
  // The first body is 302 characters, two over the user limit, so the request must show it already
  // cut. The second has a quote, a tab and an arrow to test the escaping.
  std::vector<MarkerMessage> msgs = {t.add(3, "user", a150 + "cc" + b150),
                                     t.add(7, "assistant", "done \"ok\"\t\xE2\x86\x92")};
  auto request = build_phase1_request(msgs, t.path, 12);
  ASSERT_TRUE(request.ok()) << request.error();
  // Spelt out by hand instead of built with the JSON library, so the key order, the lack of spaces
  // and the arrow sent as plain UTF-8 are all checked. The timestamp is copied as stored.
  const std::string expected =
      golden("phase1_prompt_target_12.txt") + "\n\nMessages:\n" + R"([{"content":")" + a150 +
      "...[2 chars omitted]..." + b150 +
      R"(","idx":3,"role":"user","time":"2026-01-02T03:04:05.000Z"},)" +
      R"({"content":"done \"ok\"\t)"
      "\xE2\x86\x92" +
      R"(","idx":7,"role":"assistant","time":"2026-01-02T03:04:05.000Z"}])";
  EXPECT_EQ(request.value(), expected);

  // No messages gives an empty array and a complete prompt, not a failure or a null.
  auto empty = build_phase1_request({}, t.path, 5);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(
      empty.value().ends_with("- Target ~5 markers total (top 10% most significant)\n"
                              "- Only mark KEY turning points\n\n"
                              "Output ONLY JSON, no explanation.\n\nMessages:\n[]"));

  // One unreadable body fails the whole request before any AI call.
  msgs.push_back(msgs[0]);
  // The range now runs past the end of the file while the other messages stay readable, so the
  // failure comes from this one body.
  msgs.back().byte_length = 100000;
  auto failed = build_phase1_request(msgs, t.path, 5);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(starts_with(failed.error(), "Failed to read: ")) << failed.error();
  // A missing transcript fails on opening, with a different message from a range that cannot be
  // read.
  auto gone = build_phase1_request(msgs, (t.dir / "gone").string(), 5);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(starts_with(gone.error(), "Failed to open file: "));
}

TEST(MarkerRequests, Phase2RequestEntries) {
  Transcript t;
  std::string long_text;
  // 600 characters in 1200 bytes, longer than the labelling request keeps.
  for (int i = 0; i < 600; ++i) long_text += "\xC3\xA9";
  std::vector<MarkerMessage> msgs = {t.add(1, "user", "first"), t.add(2, "assistant", long_text),
                                     t.add(3, "assistant", "later")};
  MarkerMessage unreadable = msgs[2];
  unreadable.sequence_num = 4;
  // A length past the end of the file makes the body unreadable. Unlike the first request, this
  // one does not fail but falls back to the stored preview, and to an empty text when there is
  // none.
  unreadable.byte_length = 1 << 20;
  unreadable.content_preview = "the preview";
  MarkerMessage no_preview = unreadable;
  no_preview.sequence_num = 5;
  no_preview.content_preview.reset();
  msgs.push_back(unreadable);
  msgs.push_back(no_preview);
  // This copy keeps number 1 and the same bytes and changes only the role, so the role in the
  // entry shows which of the two was used.
  MarkerMessage replaced = msgs[0];
  replaced.role = "system";
  msgs.push_back(replaced);  // a later message with the same number wins

  // Number 2 appears under two types and gives two entries, while 99 matches no message and is
  // left out. Six candidates therefore become five entries, in the order given.
  const std::vector<MarkerCandidate> candidates = {
      {MarkerType::Bug, 2},   {MarkerType::Ship, 99}, {MarkerType::Decision, 2},
      {MarkerType::Stuck, 4}, {MarkerType::Ship, 5},  {MarkerType::Breakthrough, 1}};
  auto request = build_phase2_request(msgs, candidates, t.path);
  ASSERT_TRUE(request.ok()) << request.error();
  const std::string head = golden("phase2_prompt.txt") + "\n\nMessages to label:\n";
  ASSERT_TRUE(starts_with(request.value(), head));
  const auto entries = nlohmann::json::parse(request.value().substr(head.size()));
  // The body is cut to its first 500 characters, here 1000 bytes, with no note of what was
  // omitted.
  const std::string cut_500 = long_text.substr(0, 1000);
  const nlohmann::json expected = {
      {{"content", cut_500}, {"idx", 2}, {"role", "assistant"}, {"type", "bug"}},
      {{"content", cut_500}, {"idx", 2}, {"role", "assistant"}, {"type", "decision"}},
      {{"content", "the preview"}, {"idx", 4}, {"role", "assistant"}, {"type", "stuck"}},
      {{"content", ""}, {"idx", 5}, {"role", "assistant"}, {"type", "ship"}},
      {{"content", "first"}, {"idx", 1}, {"role", "system"}, {"type", "breakthrough"}},
  };
  EXPECT_EQ(entries, expected);
  // Parsing hides spacing and key order, so the raw text is compared as well.
  EXPECT_EQ(request.value().substr(head.size()), expected.dump());  // compact, sorted keys
}

}  // namespace
