// The piecewise parse against the whole parse: the same messages, session
// fields and consumed size for every piece size, including the cases where a
// tool result refers to a record that comes later.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "parser/claude_code_parser.hpp"
#include "parser/line_splitter.hpp"
#include "parser/long_line.hpp"
#include "parser/transcript_pieces.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ormelk::base::ServiceError;
using ormelk::model::ParsedMessage;
using ormelk::model::ParsedSession;
namespace parser = ormelk::parser;

// A transcript held in memory, handed out in pieces.
class TextReader final : public parser::PieceReader {
 public:
  // Takes the text by value and keeps its own copy, so the reader doesn't depend on the caller's
  // string staying alive.
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  // Appends to `out` without clearing it and returns how many bytes were added. A 10-byte text
  // read with a limit of 7 gives 7, then 3, then 0, and the 0 marks the end. `position_` can't
  // pass the end of the text, so `substr(position_)` doesn't throw.
  std::size_t read(std::string& out, std::size_t limit) override {
    const std::string_view rest = std::string_view(text_).substr(position_);
    const std::string_view piece = rest.substr(0, limit);
    out.append(piece);
    position_ += piece.size();
    return piece.size();
  }
  // Goes back to the first byte, so that a second pass can read the same text again.
  void rewind() override { position_ = 0; }

 private:
  std::string text_;
  std::size_t position_ = 0;
};

// The result of either path in one shape. The messages are kept apart from `totals`, whose own
// message list is left empty by `parse_whole`, so `totals` stands for the session fields.
struct Outcome {
  std::vector<ParsedMessage> messages;
  ParsedSession totals;
  std::uint64_t consumed = 0;
};

// The whole path: an invalid unterminated tail is left out, then one parse.
Outcome parse_whole(std::string text) {
  // `terminated` is the size of the text up to and including its last line feed. Without a line
  // feed it is 0, and the whole text counts as the unterminated tail.
  const std::size_t lf = text.rfind('\n');
  const std::size_t terminated = lf == std::string::npos ? 0 : lf + 1;
  // Tests the tail alone, so bad bytes in a terminated line stay in the text. For "a\n\xc3"
  // `terminated` is 2, the tail is a lone lead byte, and the text shrinks to "a\n". A tail that is
  // valid UTF-8 stays, even if its JSON is cut short.
  if (!ormelk::base::is_valid_utf8(std::string_view(text).substr(terminated))) {
    text.resize(terminated);
  }
  const parser::TranscriptLines split = parser::split_transcript_lines(text);
  Outcome out;
  out.totals = parser::ClaudeCodeParser().parse(split.lines);
  // Must come before the messages are moved out, as `consumed_size` is given the session and
  // should see it complete.
  out.consumed = parser::consumed_size(split, out.totals);
  out.messages = std::move(out.totals.messages);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  out.totals.messages.clear();
  return out;
}

// Drains the pieces until `next` returns false, and does so once more from the start if the first
// pass asks for it. The session fields and the consumed size are read after the last pass.
Outcome parse_in_pieces(const std::string& text, std::size_t piece_bytes) {
  parser::TranscriptPieces pieces(parser::create_parser("claude_code"),
                                  std::make_unique<TextReader>(text), piece_bytes);
  Outcome out;
  // One vector serves all calls. The whole batch is appended after each call, so `next` has to
  // replace its content; leftovers from an earlier call would show up as doubled messages.
  std::vector<ParsedMessage> batch;
  while (pieces.next(batch)) out.messages.insert(out.messages.end(), batch.begin(), batch.end());
  // Asked after the first pass has reached the end. The messages gathered so far are dropped,
  // since the second pass delivers the full list again.
  if (pieces.needs_second_pass()) {
    out.messages.clear();
    pieces.restart();
    while (pieces.next(batch)) out.messages.insert(out.messages.end(), batch.begin(), batch.end());
    // One restart has to be enough, whatever the order of the records.
    EXPECT_FALSE(pieces.needs_second_pass());
  }
  out.totals = pieces.totals();
  out.consumed = pieces.consumed_size();
  return out;
}

// Compares field by field so that a failure names the case, the piece size and the message.
void expect_same(const Outcome& whole, const Outcome& pieces, const std::string& label) {
  // The assertion leaves this function when the counts differ, which keeps the index into
  // `pieces.messages` within range. The caller goes on with its next piece size.
  ASSERT_EQ(whole.messages.size(), pieces.messages.size()) << label;
  for (std::size_t i = 0; i < whole.messages.size(); ++i) {
    const ParsedMessage& a = whole.messages[i];
    const ParsedMessage& b = pieces.messages[i];
    EXPECT_EQ(a.line_index, b.line_index) << label << " message " << i;
    // The cast selects the comparison of the `MessageRecord` base; the position of the line is
    // compared separately above.
    EXPECT_TRUE(static_cast<const ormelk::model::MessageRecord&>(a) == b)
        << label << " message " << i << " (line " << a.line_index << ")";
  }
  EXPECT_EQ(whole.totals.title, pieces.totals.title) << label;
  EXPECT_EQ(whole.totals.started_at, pieces.totals.started_at) << label;
  EXPECT_EQ(whole.totals.duration_ms, pieces.totals.duration_ms) << label;
  EXPECT_EQ(whole.totals.has_code, pieces.totals.has_code) << label;
  EXPECT_EQ(whole.totals.has_errors, pieces.totals.has_errors) << label;
  EXPECT_EQ(whole.consumed, pieces.consumed) << label;
}

// Pieces of 1 byte put a boundary inside each CRLF pair and each multi-byte character. The largest
// size, 1048576, is more than any text of the tests that use this list, so there one piece can
// hold everything.
constexpr std::size_t kPieceSizes[] = {1, 3, 7, 64, 331, 1 << 20};

// `fields` goes in as raw JSON members and must not end with a comma, because the closing brace
// follows directly.
std::string record(const std::string& fields) {
  return "{\"timestamp\":\"2026-01-05T10:00:00.000Z\"," + fields + "}";
}
// `name` and `input` are inserted as raw JSON, so a tool name must bring its own quotes. That lets
// a case pass the number 7 as a name that isn't a string.
std::string call(const std::string& uuid, const std::string& name, const std::string& input) {
  return record("\"type\":\"assistant\",\"uuid\":\"" + uuid +
                "\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"name\":" + name +
                ",\"input\":" + input + "}]}");
}
// `extra` is raw JSON placed before "message", so it must be empty or end with its own comma.
std::string result(const std::string& parent, const std::string& extra = "") {
  return record("\"type\":\"user\",\"uuid\":\"r-" + parent + "\",\"parentUuid\":\"" + parent +
                "\"," + extra +
                "\"message\":{\"content\":[{\"type\":\"tool_result\",\"content\":\"done\"}]}");
}
std::string user(const std::string& uuid, const std::string& text) {
  return record("\"type\":\"user\",\"uuid\":\"" + uuid + "\",\"message\":{\"content\":\"" + text +
                "\"}}");
}

TEST(PiecewiseParse, GivesWhatTheWholeParseGives) {
  // Both calls have the uuid "c1", so whichever comes later in a text replaces the other as the
  // record that a result of "c1" answers.
  const std::string edit = call("c1", "\"Edit\"", "{\"file_path\":\"/a/b.cpp\"}");
  const std::string bash = call("c1", "\"Bash\"", "{\"command\":\"make all\"}");
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"call before its result", user("u1", "fix it") + "\n" + edit + "\n" + result("c1") + "\n"},
      {"result before its call", result("c1") + "\n" + edit + "\n"},
      {"a later record replaces the call",
       edit + "\n" + result("c1") + "\n" + bash + "\n" + user("u2", "next") + "\n"},
      {"a later record without a call replaces it",
       edit + "\n" + result("c1") + "\n" + user("c1", "no call") + "\n"},
      {"the same call twice", edit + "\n" + result("c1") + "\n" + edit + "\n"},
      {"an unnamed call, shown under the result's own name",
       call("c2", "7", "{\"command\":\"ls\",\"file_path\":\"/x/y\"}") + "\n" +
           result("c2", "\"toolUseResult\":{\"exitCode\":0},") + "\n"},
      {"a uuid of the usual form, and the same in capitals, which is another uuid",
       call("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "\"Read\"", "{\"file_path\":\"/r.md\"}") +
           "\n" + result("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d") + "\n" +
           result("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D") + "\n"},
      {"a long summary", call("c3", "\"Glob\"", "{\"pattern\":\"" + std::string(300, 'g') + "\"}") +
                             "\n" + result("c3") + "\n"},
      {"CRLF line ends and blank lines",
       user("u1", "first") + "\r\n\r\n" + user("u2", "second") + "\r\n"},
      {"unterminated last line with a message", user("u1", "a") + "\n" + user("u2", "b")},
      {"unterminated last line without a message", user("u1", "a") + "\n{\"type\":\"us"},
      {"unterminated last line cut inside a character",
       user("u1", "a") + "\n" + user("u2", "\xc3\xa9").substr(0, 80) + "\xc3"},
      {"lines that are not records", "not json\n[1,2]\n{}\n" + user("u1", "after") + "\n"},
  };
  // The whole parse is the reference and is made once for each text, then compared with the parse
  // at each piece size.
  for (const Case& c : cases) {
    const Outcome whole = parse_whole(c.text);
    for (std::size_t piece : kPieceSizes) {
      expect_same(whole, parse_in_pieces(c.text, piece),
                  std::string(c.name) + ", pieces of " + std::to_string(piece));
    }
  }
}

TEST(PiecewiseParse, FixtureTranscriptsGiveTheSameMessages) {
  const fs::path folder = fs::path(ORMELK_FIXTURES) / "transcripts" / "-home-USER-projects-spotter";
  // The iterator throws if the folder can't be opened, so a wrong fixture path fails the test.
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".jsonl") continue;
    const std::string text = ormelk::testing::read_file(entry.path());
    const Outcome whole = parse_whole(text);
    // Two empty results would agree with each other, so each fixture must give at least one
    // message.
    ASSERT_FALSE(whole.messages.empty()) << entry.path();
    // These sizes lie just beside 4096 and 65536, so the piece boundaries shift against blocks of
    // those sizes.
    for (std::size_t piece : {std::size_t{4093}, std::size_t{65537}}) {
      expect_same(whole, parse_in_pieces(text, piece),
                  entry.path().filename().string() + ", pieces of " + std::to_string(piece));
    }
  }
}

TEST(PiecewiseParse, InvalidUtf8LinesReadLossilyAsInTheWholeParse) {
  auto says = [](const std::string& uuid, const std::string& text) {
    return record("\"type\":\"user\",\"uuid\":\"" + uuid + "\",\"message\":{\"content\":\"" + text +
                  "\"}");
  };
  // The byte 0xFF can't occur in UTF-8. It stands in a terminated line, so `parse_whole` keeps it;
  // the last line has no line feed but is valid, and counts as the third message.
  const std::string text = says("u1", "a") + "\n" + says("u2", "\xff") + "\n" + says("u3", "c");
  const Outcome whole = parse_whole(text);
  ASSERT_EQ(whole.messages.size(), 3u);
  EXPECT_EQ(whole.messages[1].search_content, std::optional<std::string>("\xef\xbf\xbd"));
  for (std::size_t piece : kPieceSizes) {
    expect_same(whole, parse_in_pieces(text, piece), "pieces of " + std::to_string(piece));
    std::vector<std::uint64_t> named;
    // A second run with a callback that collects the offsets it is given. `named` is declared
    // before `pieces` and so outlives the lambda's reference to it.
    parser::TranscriptPieces pieces(parser::create_parser("claude_code"),
                                    std::make_unique<TextReader>(text), piece,
                                    [&](std::uint64_t offset) { named.push_back(offset); });
    std::vector<ParsedMessage> batch;
    while (pieces.next(batch)) {
    }
    // The one offset is where the bad line starts: the size of the first record plus 1 for its
    // line feed. It must be reported once, at every piece size.
    EXPECT_EQ(named, std::vector<std::uint64_t>{says("u1", "a").size() + 1}) << piece;
  }
}

// Lines longer than a piece whose long string values are read apart from
// the rest of the record give exactly the whole parse's messages.
TEST(PiecewiseParse, LongLinesGiveWhatTheWholeParseGives) {
  const std::size_t n = parser::kLongString + 1000;
  std::string words;
  while (words.size() < n) words += "word\\n \\\"quoted\\\" caf\\u00e9 \\ud83d\\ude00 \xc3\xa9 ";
  // Here `content` is raw JSON with its own quotes, so that cases can pass arrays and objects as
  // well as strings.
  auto says = [](const std::string& uuid, const std::string& content) {
    return record("\"type\":\"user\",\"uuid\":\"" + uuid +
                  "\",\"message\":{\"content\":" + content + "}");
  };
  const std::string small = says("s1", "\"a question\"");
  struct Case {
    const char* name;
    std::string line;
  };
  // The cases with a bad escape or a raw control character aren't valid JSON, and reading the
  // string apart must not make them acceptable. The last case sets a short string beside the long
  // one, which must not be mistaken for a mark left in place of a long string.
  const std::vector<Case> cases = {
      {"long text", says("u1", "\"" + words + "\"")},
      {"long text blocks", says("u1", "[{\"type\":\"text\",\"text\":\"" + words +
                                          "\"},{\"type\":\"text\",\"text\":\"" + words + "\"}]")},
      {"long tool input",
       call("c1", "\"Write\"", "{\"file_path\":\"/a\",\"content\":\"" + words + "\"}")},
      {"long key", says("u1", "{\"" + words + "\":\"v\"}")},
      {"invalid UTF-8 in a long text", says("u1", "\"" + words + "\xff\"")},
      {"bad escape in a long text", says("u1", "\"" + words + "\\x\"")},
      {"control character in a long text", says("u1", "\"" + words + "\t\"")},
      {"lone surrogate in a long text", says("u1", "\"" + words + "\\ud800\"")},
      {"looks like a placeholder", says("u1", "[\"" + words + "\",\"\\u0000ormelk-0-0\"]")},
  };
  for (const Case& c : cases) {
    // When terminated, the long line ends in CRLF and more records follow, among them a result
    // that answers the "c1" call. Otherwise it is the unterminated tail, and with invalid UTF-8
    // `parse_whole` leaves it out instead of reading it with replacements.
    for (const bool terminated : {true, false}) {
      const std::string text =
          small + "\n" + c.line + (terminated ? "\r\n" + small + "\n" + result("c1") + "\n" : "");
      const Outcome whole = parse_whole(text);
      for (std::size_t piece : {std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
        expect_same(whole, parse_in_pieces(text, piece),
                    std::string(c.name) + (terminated ? "" : ", last line") + ", pieces of " +
                        std::to_string(piece));
      }
    }
  }
}

}  // namespace
