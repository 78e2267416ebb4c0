/*
 * Checks how the store collects the opening user texts of a session from its transcript file. The
 * table cases write JSON lines to a temporary file, register a session that points to it, and
 * compare the joined text, or its absence, with what is expected. Further tests cover unknown
 * sessions, files that cannot be read as a transcript, and a recorded transcript. The sessions are
 * stored without messages, so all text has to come from the file, which must exist when the store
 * is asked.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ephemeral/store.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::ephemeral {
namespace {

using nlohmann::json;

// The content may be a plain string or an array of parts, as both forms occur in the cases.
std::string user_line(const json& content) {
  return json{{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}}.dump();
}

// Returns the part as text, so a caller must parse it again before placing it in an array.
// Otherwise it would become a JSON string.
std::string text_part(const std::string& text) {
  return json{{"type", "text"}, {"text", text}}.dump();
}

// The directory object has to live until the store has answered, because the file is read only by
// the last call.
std::optional<std::string> read_user_messages(const std::vector<std::string>& lines) {
  testing::TempDir dir;
  std::string contents;
  for (const auto& line : lines) contents += line + "\n";
  const auto path = dir / "s.jsonl";
  testing::write_file(path, contents);
  EphemeralStore store(10, 50);
  store.insert_ephemeral_session("s", "p", path.string(), "claude_code", std::nullopt, 0, 0, false,
                                 false, {});
  return store.ephemeral_user_messages("s");
}

struct Case {
  const char* name;
  std::vector<std::string> lines;
  // No value means that no user text was found, which is not the same as an empty text.
  std::optional<std::string> expected;
};

class UserMessagesTest : public ::testing::TestWithParam<Case> {};

TEST_P(UserMessagesTest, CollectsOpeningUserTexts) {
  EXPECT_EQ(read_user_messages(GetParam().lines), GetParam().expected);
}

const std::string k600(600, 'x');
const std::string kTool =
    json{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "ok"}}.dump();

// The number is appended to the text, so each entry is distinct and one byte longer for n up to
// 10.
std::vector<std::string> repeated(int n, const std::string& text) {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) lines.push_back(user_line(text + std::to_string(i)));
  return lines;
}

// Builds the full expected output before any limit: joined_entries(2, "msg ") gives "user: msg 0",
// a blank line and "user: msg 1".
std::string joined_entries(int n, const std::string& text) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += "\n\n";
    out += "user: " + text + std::to_string(i);
  }
  return out;
}

// The limit of 500 bytes applies to the text without its "user: " prefix. In the boundary case the
// two-byte character would fill bytes 500 and 501, so it is dropped whole and 499 remain. In the
// total case each entry has 6 + 451 = 457 bytes, and ten of them with nine separators of 2 make
// 4588, which is cut to 4000. The byte 0xff never occurs in UTF-8, and reading stops there but
// keeps the entry before it.
INSTANTIATE_TEST_SUITE_P(
    Store, UserMessagesTest,
    ::testing::Values(
        Case{"string_content", {user_line("fix the build")}, "user: fix the build"},
        Case{"text_parts_joined_with_space",
             {user_line(json::array({json::parse(text_part("first")), json::parse(kTool),
                                     json::parse(text_part("second"))}))},
             "user: first second"},
        Case{"tool_results_only_skipped",
             {user_line(json::array({json::parse(kTool)})), user_line("after")},
             "user: after"},
        Case{"other_records_skipped",
             {"not json", "[1,2]", R"({"type":"assistant","message":{"content":"no"}})",
              R"({"type":"user","message":"flat"})", R"({"type":"user","message":{}})",
              R"({"type":"user","message":{"content":42}})", user_line(""),
              R"({"type":"user","isMeta":true,"message":{"content":"meta counts"}})"},
             "user: meta counts"},
        Case{"nothing_found", {R"({"type":"summary"})", user_line(json::array())}, std::nullopt},
        Case{"entry_cut_to_500_bytes", {user_line(k600)}, "user: " + std::string(500, 'x')},
        Case{"entry_cut_on_character_boundary",
             {user_line(std::string(499, 'a') + "\xc3\xa9" + "tail")},
             "user: " + std::string(499, 'a')},
        Case{"first_ten_entries", repeated(12, "msg "), joined_entries(10, "msg ")},
        Case{"total_cut_to_4000_bytes", repeated(10, std::string(450, 'y')),
             joined_entries(10, std::string(450, 'y')).substr(0, 4000)},
        Case{"invalid_utf8_ends_reading",
             {user_line("one"), "{\"type\":\"user\",\"message\":{\"content\":\"\xff\"}}",
              user_line("two")},
             "user: one"}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO or a /dev/zero link in the transcript's place gives none at once
// instead of holding the reader in open() or reading without end.
TEST(EphemeralUserMessagesTest, NoneForUnknownSessionOrMissingOrIrregularFile) {
  EphemeralStore store(10, 50);
  EXPECT_FALSE(store.ephemeral_user_messages("unknown"));
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.jsonl").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.jsonl");
  // Each round stores the same id again with another path, so the session is known every time and
  // only the file can be the cause of the missing result.
  for (const char* name : {"missing.jsonl", "fifo.jsonl", "zero.jsonl"}) {
    store.insert_ephemeral_session("s", "p", (dir / name).string(), "claude_code", std::nullopt, 0,
                                   0, false, false, {});
    EXPECT_FALSE(store.ephemeral_user_messages("s")) << name;
  }
}

TEST(EphemeralUserMessagesTest, RealTranscript) {
  testing::TempDir dir;
  const std::filesystem::path source = std::filesystem::path(ORMELK_FIXTURES) / "transcripts" /
                                       "-home-USER-projects-spotter" /
                                       "55604662-cf2a-4331-851a-ec234028f8ca.jsonl";
  const auto path = dir / "55604662-cf2a-4331-851a-ec234028f8ca.jsonl";
  std::filesystem::copy_file(source, path);
  EphemeralStore store(10, 50);
  store.insert_ephemeral_session("55604662-cf2a-4331-851a-ec234028f8ca", "p", path.string(),
                                 "claude_code", std::nullopt, 0, 0, false, false, {});
  // Tool-result records are skipped; the plain and the text-part records count.
  EXPECT_EQ(store.ephemeral_user_messages("55604662-cf2a-4331-851a-ec234028f8ca"),
            "user: mix phx.server doesnt seem to start\n\n"
            "user: [Request interrupted by user for tool use]");
}

}  // namespace
}  // namespace ormelk::ephemeral
