// Robustness of the transcript parser: every real transcript line and a
// deterministic corpus of damaged lines go through the parser without a
// fault. The only failure the text parse may report is the documented
// invalid-UTF-8 error; every message it gives points at its own line and
// carries well-formed UTF-8. Run under the sanitizers in CI.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "parser/line_splitter.hpp"
#include "parser/session_parser.hpp"
#include "parser/text.hpp"
#include "parser/transcript_text.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::parser {
namespace {

namespace fs = std::filesystem;

const fs::path kTranscripts = fs::path(ORMELK_FIXTURES) / "transcripts";

// The longest seed line the byte-level mutations start from: longer lines
// cost time under the sanitizers without reaching new parser paths.
constexpr std::size_t kMaxSeedBytes = 6000;
// Seed lines taken from each fixture file (evenly spaced), which bounds the
// corpus and so the test's run time.
constexpr std::size_t kSeedsPerFile = 24;

// Every .jsonl file under the fixture tree, sub-agent transcripts included,
// in a fixed order.
std::vector<fs::path> fixture_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(kTranscripts)) {
    if (entry.is_regular_file() && entry.path().extension() == ".jsonl") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A printable head of an input for failure messages.
std::string describe(std::string_view input) {
  std::string out;
  for (const char ch : input.substr(0, 240)) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out += ch;
    } else {
      static const char* kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  if (input.size() > 240) out += "... (" + std::to_string(input.size()) + " bytes)";
  return out;
}

bool valid_utf8(std::string_view s) { return !first_invalid_utf8(s).has_value(); }

bool valid_utf8(const std::string& s) { return valid_utf8(std::string_view(s)); }

bool valid_utf8(const std::optional<std::string>& s) { return !s || valid_utf8(*s); }

// What is wrong with a parse of `lines` (split from `text`), or "" when the
// result is sound: at most one message per line, in line order, each at its
// line's offset and length, with a known role and well-formed texts.
std::string problems(const ParsedSession& s, std::span<const TranscriptLine> lines) {
  static const std::set<std::string> kRoles = {"user", "assistant", "system"};
  std::optional<std::uint64_t> previous_line;
  for (const ParsedMessage& m : s.messages) {
    if (m.line_index >= lines.size()) return "line_index past the last line";
    if (previous_line && m.line_index <= *previous_line) return "line indexes not increasing";
    previous_line = m.line_index;
    const TranscriptLine& line = lines[m.line_index];
    if (std::cmp_not_equal(m.byte_offset, line.offset)) {
      return "byte_offset is not the line's start";
    }
    if (std::cmp_not_equal(m.byte_length, line.text.size())) {
      return "byte_length is not the line's length";
    }
    if (!kRoles.contains(m.role)) return "unknown role " + m.role;
    if (m.tool_type && *m.tool_type != "use" && *m.tool_type != "result") {
      return "unknown tool_type " + *m.tool_type;
    }
    if (!valid_utf8(m.content_preview) || !valid_utf8(m.search_content) ||
        !valid_utf8(m.tool_name) || !valid_utf8(m.tool_summary) || !valid_utf8(m.model) ||
        !valid_utf8(m.timestamp)) {
      return "invalid UTF-8 in a message text";
    }
  }
  if (!valid_utf8(s.title) || !valid_utf8(s.started_at)) return "invalid UTF-8 in the session";
  return "";
}

// Runs both entry points over `text` and reports the first fault: the line
// parser must never throw; the text parse may only refuse invalid UTF-8 with
// the documented Io error, and exactly when the terminated part is invalid.
std::string check_text(const SessionParser& parser, std::string_view text) {
  const TranscriptLines split = split_transcript_lines(text);
  try {
    const ParsedSession direct = parser.parse(split.lines);
    if (std::string p = problems(direct, split.lines); !p.empty()) return "parse: " + p;
  } catch (const std::exception& e) {
    return std::string("parse threw: ") + e.what();
  } catch (...) {
    return "parse threw a non-exception";
  }

  const bool invalid = first_invalid_utf8(text.substr(0, split.terminated_size)).has_value();
  try {
    const TranscriptParse r = parse_transcript_text(parser, text);
    if (invalid) return "invalid UTF-8 accepted";
    if (r.consumed_size < split.terminated_size || r.consumed_size > text.size()) {
      return "consumed_size outside the text";
    }
    if (std::string p = problems(r.session, split.lines); !p.empty()) return "text parse: " + p;
  } catch (const base::ServiceError& e) {
    if (e.kind() != base::ErrorKind::Io || !e.detail().starts_with("invalid UTF-8 at byte ")) {
      return "undocumented error: " + e.message();
    }
    if (!invalid) return "valid text refused: " + e.message();
  } catch (const std::exception& e) {
    return std::string("text parse threw: ") + e.what();
  } catch (...) {
    return "text parse threw a non-exception";
  }
  return "";
}

// Deterministic damage to one line.
class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  std::size_t pick(std::size_t n) {  // in [0, n)
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  // Every damaged form of `line` the corpus holds.
  std::vector<std::string> damage(const std::string& line) {
    std::vector<std::string> out;
    if (line.empty()) return out;
    // Single and multiple random byte flips.
    for (int i = 0; i < 12; ++i) {
      std::string s = line;
      const int flips = 1 + static_cast<int>(pick(4));
      for (int f = 0; f < flips; ++f) s[pick(s.size())] = static_cast<char>(pick(256));
      out.push_back(std::move(s));
    }
    // Truncations at every few bytes (about 24 cuts per line).
    const std::size_t step = std::max<std::size_t>(3, line.size() / 24);
    for (std::size_t cut = 0; cut < line.size(); cut += step) out.push_back(line.substr(0, cut));
    // Brackets, braces and quotes inserted and deleted.
    static constexpr std::string_view kStructural = "{}[]\",:\\";
    for (int i = 0; i < 8; ++i) {
      std::string s = line;
      s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)),
               kStructural[pick(kStructural.size())]);
      out.push_back(std::move(s));
    }
    for (int i = 0; i < 8; ++i) {
      std::string s = line;
      const std::size_t from = pick(s.size());
      const std::size_t at = s.find_first_of(kStructural, from);
      if (at == std::string::npos) continue;
      s.erase(at, 1);
      out.push_back(std::move(s));
    }
    // Invalid UTF-8: stray continuation, overlong, surrogate, past U+10FFFF,
    // a cut-off sequence, and a cut inside a real multi-byte character.
    static const std::string_view kBadUtf8[] = {
        "\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xff\xfe"};
    for (const std::string_view bad : kBadUtf8) {
      std::string s = line;
      s.insert(pick(s.size() + 1), bad);
      out.push_back(std::move(s));
    }
    for (std::size_t i = 0; i < line.size(); ++i) {
      if ((static_cast<unsigned char>(line[i]) & 0xc0) == 0x80) {
        out.push_back(line.substr(0, i) + "\"}");
        break;
      }
    }
    // NUL bytes, raw and escaped, and carriage returns inside the line.
    for (const std::string_view ins : {std::string_view("\0", 1), std::string_view("\\u0000"),
                                       std::string_view("\r"), std::string_view("\r\r")}) {
      std::string s = line;
      s.insert(pick(s.size() + 1), ins);
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

// Values of the wrong shape for any member of a record.
const nlohmann::json kOddValues[] = {
    nullptr,
    0,
    -1,
    1.5e308,
    "",
    "x\u2192",
    nlohmann::json::array(),
    nlohmann::json::object(),
    true,
    nlohmann::json::array({nullptr, 1, "a", nlohmann::json::object()}),
};

// Pointers to the members of `record`, breadth first, at most `limit`.
std::vector<nlohmann::json::json_pointer> member_pointers(const nlohmann::json& record,
                                                          std::size_t limit) {
  std::vector<nlohmann::json::json_pointer> out;
  std::vector<nlohmann::json::json_pointer> queue = {nlohmann::json::json_pointer()};
  for (std::size_t next = 0; next < queue.size() && out.size() < limit; ++next) {
    const nlohmann::json& node = record.at(queue[next]);
    if (node.is_object()) {
      for (const auto& [key, value] : node.items()) queue.push_back(queue[next] / key);
    } else if (node.is_array()) {
      for (std::size_t i = 0; i < node.size() && i < 4; ++i) queue.push_back(queue[next] / i);
    }
    if (next > 0) out.push_back(queue[next]);
  }
  return out;
}

class ParserRobustness : public ::testing::Test {
 protected:
  std::unique_ptr<SessionParser> parser_ = create_parser("claude_code");
};

TEST_F(ParserRobustness, EveryFixtureLineAndFileParsesSoundly) {
  std::size_t lines = 0;
  for (const fs::path& file : fixture_files()) {
    const std::string text = testing::read_file(file);
    ASSERT_FALSE(text.empty()) << file;
    ASSERT_EQ(check_text(*parser_, text), "") << file;
    // Each line on its own, without the records around it (the whole file
    // is already valid UTF-8, so the line parser is the entry point left).
    for (const TranscriptLine& line : split_transcript_lines(text).lines) {
      const TranscriptLine alone{line.text, 0};
      ASSERT_EQ(problems(parser_->parse({&alone, 1}), {&alone, 1}), "")
          << file << " at " << line.offset;
      ++lines;
    }
  }
  EXPECT_GT(lines, 0u);
}

// Byte-level damage: every fixture line with a few random bytes overwritten
// and cut short, each through the line parser on its own; and the mutator's
// corpus over up to kSeedsPerFile evenly spaced lines of each file, through
// both entry points.
TEST_F(ParserRobustness, DamagedLinesNeverBreakTheParser) {
  Mutator mutator(20240501);
  std::mt19937 rng(12345);
  for (const fs::path& file : fixture_files()) {
    const std::string text = testing::read_file(file);
    const std::vector<TranscriptLine> lines = split_transcript_lines(text).lines;
    for (const TranscriptLine& line : lines) {
      std::string damaged(line.text);
      for (int round = 0; round < 4 && !damaged.empty(); ++round) {
        std::uniform_int_distribution<std::size_t> at(0, damaged.size() - 1);
        damaged[at(rng)] = static_cast<char>(rng());
        const std::string_view whole(damaged);
        for (const std::string_view piece : {whole, whole.substr(0, at(rng))}) {
          const TranscriptLine alone{piece, 0};
          ASSERT_EQ(problems(parser_->parse({&alone, 1}), {&alone, 1}), "")
              << file << " at " << line.offset << ": " << describe(piece);
        }
      }
    }
    const std::size_t stride = std::max<std::size_t>(1, lines.size() / kSeedsPerFile);
    for (std::size_t i = 0; i < lines.size(); i += stride) {
      const TranscriptLine& line = lines[i];
      if (line.text.size() > kMaxSeedBytes) continue;
      for (const std::string& damaged : mutator.damage(std::string(line.text))) {
        ASSERT_EQ(check_text(*parser_, damaged), "") << describe(damaged);
      }
    }
  }
}

// The record type and the types of its content blocks: what decides which
// parser path a record takes.
std::string record_kind(const nlohmann::json& record) {
  std::string kind = record.value("type", std::string());
  const auto message = record.find("message");
  if (message != record.end() && message->is_object()) {
    const auto content = message->find("content");
    if (content != message->end() && content->is_array()) {
      for (const auto& block : *content) {
        if (block.is_object()) kind += "/" + block.value("type", std::string());
      }
    }
  }
  if (record.contains("isMeta")) kind += "/meta";
  return kind;
}

// Each member of one record of every kind in a small transcript replaced by
// values of every other shape.
TEST_F(ParserRobustness, MembersOfTheWrongShapeNeverBreakTheParser) {
  const std::string text = testing::read_file(kTranscripts / "-home-USER-projects-spotter" /
                                              "d6e0bada-1959-4eec-a9d2-0bfade768d8f.jsonl");
  ASSERT_FALSE(text.empty());
  std::set<std::string> kinds;
  for (const TranscriptLine& line : split_transcript_lines(text).lines) {
    const nlohmann::json record = nlohmann::json::parse(line.text);
    if (!kinds.insert(record_kind(record)).second) continue;
    for (const auto& where : member_pointers(record, 40)) {
      for (const nlohmann::json& odd : kOddValues) {
        nlohmann::json changed = record;
        changed.at(where) = odd;
        const std::string damaged = changed.dump();
        ASSERT_EQ(check_text(*parser_, damaged), "") << where.to_string() << " = " << odd.dump();
      }
    }
  }
}

// One line of a whole transcript damaged at a time: look-ups across records
// (tool results finding their call) meet damaged neighbours.
TEST_F(ParserRobustness, DamageInsideAWholeTranscript) {
  const std::string text = testing::read_file(kTranscripts / "-home-USER-projects-spotter" /
                                              "55604662-cf2a-4331-851a-ec234028f8ca.jsonl");
  ASSERT_FALSE(text.empty());
  const TranscriptLines split = split_transcript_lines(text);
  Mutator mutator(7);
  for (std::size_t i = 0; i < split.lines.size(); ++i) {
    const TranscriptLine& line = split.lines[i];
    const std::string before(text.substr(0, line.offset));
    const std::string after(text.substr(line.offset + line.text.size()));
    const std::vector<std::string> variants = mutator.damage(std::string(line.text));
    for (std::size_t v = i % 3; v < variants.size(); v += 3) {  // a third of them per line
      const std::string& damaged = variants[v];
      const std::string whole = before + damaged + after;
      ASSERT_EQ(check_text(*parser_, whole), "") << "line " << i << ": " << describe(damaged);
    }
  }
  // The same transcript with CRLF line ends, stray CRs and blank lines.
  std::string crlf, blank;
  for (const char ch : text) {
    if (ch == '\n') crlf += "\r";
    crlf += ch;
    blank += ch;
    if (ch == '\n') blank += "\n \r\n\t\n";
  }
  EXPECT_EQ(check_text(*parser_, crlf), "");
  EXPECT_EQ(check_text(*parser_, blank), "");
  EXPECT_EQ(check_text(*parser_, "\r\n\r\n\r"), "");
  EXPECT_EQ(check_text(*parser_, text + "\r"), "");
}

std::string nested(std::size_t depth, std::string_view open, std::string_view close,
                   std::string_view inner = "1") {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// Hand-made hostile lines: deep nesting (closed and unclosed, at the top and
// inside a record), huge and odd numbers, duplicate keys, NULs, odd
// timestamps.
TEST_F(ParserRobustness, HostileLines) {
  const std::string user_head = R"({"type":"user","uuid":"u1","timestamp":"2024-05-01T09:00:00Z",)";
  const std::string assistant_head =
      R"({"type":"assistant","uuid":"a1","timestamp":"2024-05-01T09:00:01Z","message":{"model":"m","content":[{"type":"text","text":"hi"}],"usage":)";
  std::vector<std::string> lines;
  for (const std::size_t depth : {127u, 128u, 129u, 5000u, 200000u}) {
    lines.push_back(nested(depth, "[", "]"));
    lines.push_back(nested(depth, "{\"a\":", "}"));
    lines.push_back(nested(depth, "[", ""));
    lines.push_back(user_head + R"("message":{"content":)" + nested(depth, "[", "]") + "}}");
    lines.push_back(user_head + R"("message":{"content":[{"type":"tool_result","content":)" +
                    nested(depth, "[{\"type\":\"text\",\"text\":", "}]", "\"x\"") + "}]}}");
  }
  lines.push_back(nested(300, "[", "]", "\"[[[[{{{{\""));  // brackets inside strings
  for (const std::string_view number :
       {"1e400", "-1e400", "99999999999999999999999999", "18446744073709551616",
        "-9223372036854775809", "9223372036854775807", "-0", "1.5", "1e-400", "0.0000001"}) {
    const std::string n(number);
    lines.push_back(assistant_head + R"({"input_tokens":)" + n + R"(,"output_tokens":)" + n +
                    R"(,"cache_read_input_tokens":)" + n + R"(,"cache_creation_input_tokens":)" +
                    n + "}}}");
    lines.push_back(user_head + R"("message":{"content":"x"},"timestamp":)" + n + "}");
  }
  for (const std::string_view ts :
       {"", "2024-13-45T99:99:99Z", "99999-01-01T00:00:00Z", "0000-01-01T00:00:00Z",
        "2024-05-01T09:00:00.99999999999999999999Z", "2024-05-01T09:00:00+99:99",
        "2024-05-01T09:00:00", "\\u0000", "2024-05-01 09:00:00z"}) {
    lines.push_back(R"({"type":"user","message":{"content":"hello"},"timestamp":")" +
                    std::string(ts) + "\"}");
  }
  lines.push_back(R"({"type":"user","type":"assistant","type":7,"message":{"content":"x"}})");
  lines.push_back(R"({"type":"user","message":{"content":"a"},"message":null})");
  lines.push_back(R"({"type":"user","uuid":"d","uuid":{"x":1},"message":{"content":"a"}})");
  lines.push_back(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","name":null,"input":{"command":"ls"},"input":7}]}})");
  lines.push_back(std::string("{\"type\":\"user\",\0\"message\":{}}", 29));
  lines.push_back(R"({"type":"user","message":{"content":"a\u0000b\ud800\udc00\ud800"}})");
  lines.push_back(R"({"type":"user","message":{"content":"\ud83d"}})");
  lines.push_back(std::string(70000, ' '));
  lines.push_back(std::string(70000, '"'));
  lines.push_back(std::string(70000, '\\'));
  lines.push_back(user_head + R"("message":{"content":")" + std::string(100000, 'x') + "\"}}");
  lines.push_back(user_head + R"("message":{"content":")" + std::string(5000, '\t') + "\"}}");
  std::string preview_cut = user_head + R"("message":{"content":")";
  for (int i = 0; i < 300; ++i) preview_cut += "\xe2\x86\x92";  // U+2192 around the 200-byte cut
  lines.push_back(preview_cut + "\"}}");

  for (const std::string& line : lines) {
    ASSERT_EQ(check_text(*parser_, line), "") << describe(line);
  }
  // All of them as one transcript, LF and CRLF.
  std::string lf, crlf;
  for (const std::string& line : lines) {
    lf += line + "\n";
    crlf += line + "\r\n";
  }
  EXPECT_EQ(check_text(*parser_, lf), "");
  EXPECT_EQ(check_text(*parser_, crlf), "");
}

}  // namespace
}  // namespace ormelk::parser
