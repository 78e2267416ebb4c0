// What each kind of transcript record becomes.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "parse_text.hpp"
#include "parser/claude_code_parser.hpp"
#include "parser/line_splitter.hpp"

namespace ormelk::parser {
namespace {

using Opt = std::optional<std::string>;

using test::parse_text;

// The message of the last line of `lines` (earlier lines are context, such
// as the tool call that a result answers).
std::optional<ParsedMessage> last_line_message(const std::vector<std::string>& lines) {
  // Each entry must be a single line without a raw line feed, or the index check below would look
  // for the wrong line.
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  ParsedSession s = parse_text(text);
  // A last line that yields nothing would leave a context line's message at the back. Comparing
  // `line_index` with the last index tells the two apart: with two lines, the message must have
  // index 1.
  if (s.messages.empty() || s.messages.back().line_index != lines.size() - 1) return std::nullopt;
  return s.messages.back();
}

// The rows below fill these members by position, so their order matters. Members after `search`
// have defaults, and a row can stop early or write {} for a value that must be absent.
struct KindCase {
  const char* name;
  std::vector<std::string> lines;
  // The role can differ from the record's type. A user record becomes "system" when it is a skill
  // prompt or holds a task notification, while a tool result stays "user".
  std::string role;
  // Text has its runs of white space turned into one space, and results of Read also lose their
  // line number prefixes: "   1→fn main()" becomes "fn main()". A Bash call keeps its line feed
  // after the "$ ". A Write call ends in "..." even when its content is short, as in "Write f.md:
  // a b...".
  std::string preview;
  // Keeps white space as written. User text blocks are joined by one line feed, assistant blocks
  // by two. A tool call adds a space and the block as JSON with sorted keys, so without text the
  // value starts with that space.
  std::string search;
  // A result takes the name from the first call of its parent record, Read and not Bash for
  // `kReadCall`. If the parent isn't found, the shape of "toolUseResult" decides: "exitCode" gives
  // Bash, "file" gives Read and "success" gives Write.
  Opt tool_name = std::nullopt;
  // Is "use" for a call and "result" for an answer. Skill prompts, task notifications and file
  // history snapshots have a tool name but no type.
  Opt tool_type = std::nullopt;
  // Paths are shortened to the part after the last slash. "/a/b/c.txt" gives "Read c.txt", but a
  // path with backslashes has no slash to split at and stays whole. Without a known tool the
  // summary is "Used Tool".
  Opt tool_summary = std::nullopt;
  // Set by backticks or by text such as "const x = 1". The tool result with "fn main()" doesn't
  // set it.
  bool has_code = false;
  // Comes from the content of tool results. The same kind of words in a user's own text, "an error
  // occurred", leave it false.
  bool has_error = false;
  // True for a result whose parent record is an Edit call, and for a file history snapshot. A
  // Write recognised by the shape of its result alone leaves it false.
  bool has_file_changes = false;
};

// Holds two calls on purpose: a result that answers this record is described by the first. This
// string and the next must be defined before `kKinds`, which copies them during initialisation.
const std::string kReadCall =
    R"({"type":"assistant","uuid":"c1","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"/home/u/src/a/b.rs"}},{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})";
const std::string kEditCall =
    R"({"type":"assistant","uuid":"e1","message":{"content":[{"type":"tool_use","name":"Edit","input":{"file_path":"x/y.txt"}}]}})";

// Each row gives the lines of a transcript and the message expected from the last one. Several
// rows settle which rule wins: a skill prompt beats a tool result in the same record, the first of
// two task notifications is taken, the first of two tool results is taken, and a result's text
// block beside it is ignored. An unclosed notification keeps its full text, opening tag included.
const KindCase kKinds[] = {
    {"UserText",
     {R"({"type":"user","timestamp":"t","message":{"role":"user","content":"hello  `x`\nworld"}})"},
     "user",
     "hello `x` world",
     "hello  `x`\nworld",
     {},
     {},
     {},
     true},
    {"UserTextBlocksJoined",
     {R"({"type":"user","message":{"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}})"},
     "user",
     "a b",
     "a\nb"},
    {"UserOwnContentFallback", {R"({"type":"user","content":"plain"})"}, "user", "plain", "plain"},
    {"UserErrorWordsAreNoError",
     {R"({"type":"user","message":{"content":"an error occurred"}})"},
     "user",
     "an error occurred",
     "an error occurred"},
    {"SkillPromptEvenWithToolResult",
     {R"({"type":"user","isMeta":true,"message":{"content":[{"type":"text","text":"skill body"},{"type":"tool_result","content":"x"}]}})"},
     "system",
     "skill body",
     "skill body",
     "skill-prompt"},
    {"TaskNotificationFirstOnly",
     {R"({"type":"user","message":{"content":"pre <task-notification>\n first \n</task-notification> <task-notification>second</task-notification>"}})"},
     "system",
     "first",
     "first",
     "task-notification"},
    {"TaskNotificationUnclosed",
     {R"({"type":"user","message":{"content":"<task-notification> open"}})"},
     "system",
     "<task-notification> open",
     "<task-notification> open",
     "task-notification"},
    {"ToolResultWithParentRead",
     {kReadCall,
      R"j({"type":"user","parentUuid":"c1","message":{"content":[{"type":"text","text":"ignored"},{"type":"tool_result","content":[{"type":"text","text":"   1→fn main()"},{"type":"text","text":"   2→ERROR"}]},{"type":"tool_result","content":"second"}]}})j"},
     "user",
     "fn main() ERROR",
     "   1→fn main()\n   2→ERROR",
     "Read",
     "result",
     "Read b.rs",
     false,
     true},
    {"ToolResultAnsweringEdit",
     {kEditCall,
      R"({"type":"user","parentUuid":"e1","message":{"content":[{"type":"tool_result","content":"ok"}]}})"},
     "user",
     "ok",
     "ok",
     "Edit",
     "result",
     "Successfully edited y.txt",
     false,
     false,
     true},
    {"ToolResultBashFromShape",
     {R"({"type":"user","parentUuid":"gone","toolUseResult":{"exitCode":0},"message":{"content":[{"type":"tool_result","content":"done"}]}})"},
     "user",
     "done",
     "done",
     "Bash",
     "result",
     "Bash command"},
    {"ToolResultReadFromShapeNoFileChange",
     {R"({"type":"user","toolUseResult":{"file":{"filePath":"/a"}},"message":{"content":[{"type":"tool_result"}]}})"},
     "user",
     "",
     "",
     "Read",
     "result",
     "Reading file"},
    {"ToolResultWriteFromShape",
     {R"({"type":"user","toolUseResult":{"success":false},"message":{"content":[{"type":"tool_result","content":"x"}]}})"},
     "user",
     "x",
     "x",
     "Write",
     "result",
     "Writing file"},
    {"ToolResultUnknownTool",
     {R"({"type":"user","toolUseResult":"text","message":{"content":[{"type":"tool_result","content":{"b":1,"a":[true,null]}}]}})"},
     "user",
     R"({"a":[true,null],"b":1})",
     R"({"a":[true,null],"b":1})",
     {},
     "result",
     "Used Tool"},
    {"ToolResultNumberContent",
     {R"({"type":"user","message":{"content":[{"type":"tool_result","content":42}]}})"},
     "user",
     "42",
     "42",
     {},
     "result",
     "Used Tool"},
    {"SystemText",
     {R"({"type":"system","content":"Compacted  now"})"},
     "system",
     "Compacted now",
     "Compacted  now"},
    {"SystemWithoutText",
     {R"({"type":"system","subtype":"x","content":7})"},
     "system",
     R"({"content":7,"subtype":"x","type":"system"})",
     R"({"content":7,"subtype":"x","type":"system"})"},
    {"FileHistorySnapshot",
     {R"({"type":"file-history-snapshot","snapshot":{}})"},
     "system",
     "File history snapshot",
     "file history snapshot",
     "file-history-snapshot",
     {},
     {},
     false,
     false,
     true},
    {"AssistantText",
     {R"({"type":"assistant","message":{"content":[{"type":"text","text":"const x = 1"},{"type":"text","text":""}]}})"},
     "assistant",
     "const x = 1",
     "const x = 1\n\n",
     {},
     {},
     {},
     true},
    {"AssistantThinkingOnly",
     {R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"deep\nthought"},{"type":"thinking","thinking":""},{"type":"thinking","text":"alt"}]}})"},
     "assistant",
     "Thinking... deep thought Thinking... alt",
     "Thinking...\n\ndeep\nthought\n\nThinking...\n\nalt"},
    {"ToolCallBash",
     {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"echo aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\nls"}}]}})"},
     "assistant",
     "$ echo aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\nls",
     R"( {"input":{"command":"echo aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\nls"},"name":"Bash","type":"tool_use"})",
     "Bash",
     "use",
     "echo aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa..."},
    {"ToolCallRead",
     {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"/a/b/c.txt"}}]}})"},
     "assistant",
     "Read /a/b/c.txt",
     R"( {"input":{"file_path":"/a/b/c.txt"},"name":"Read","type":"tool_use"})",
     "Read",
     "use",
     "Read c.txt"},
    {"ToolCallReadWindowsPath",
     {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"C:\\a\\b.txt"}}]}})"},
     "assistant",
     R"(Read C:\a\b.txt)",
     R"( {"input":{"file_path":"C:\\a\\b.txt"},"name":"Read","type":"tool_use"})",
     "Read",
     "use",
     R"(Read C:\a\b.txt)"},
    {"ToolCallWriteShortContent",
     {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Write","input":{"file_path":"d/f.md","content":"a\nb"}}]}})"},
     "assistant",
     "Write f.md: a b...",
     R"( {"input":{"content":"a\nb","file_path":"d/f.md"},"name":"Write","type":"tool_use"})",
     "Write",
     "use",
     "Writing to f.md..."},
    {"ToolCallWriteWithoutContent",
     {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Write","input":{"file_path":"f.md"}}]}})"},
     "assistant",
     "Write f.md",
     R"( {"input":{"file_path":"f.md"},"name":"Write","type":"tool_use"})",
     "Write",
     "use",
     "Writing to f.md..."},
    {"ToolCallWithTextAndOtherTool",
     {R"({"type":"assistant","message":{"content":[{"type":"text","text":"Let  me\nlook"},{"type":"tool_use","name":"Grep","input":{"pattern":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","z":1}}]}})"},
     "assistant",
     "Let me look",
     "Let  me\nlook "
     R"({"input":{"pattern":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","z":1},"name":"Grep","type":"tool_use"})",
     "Grep",
     "use",
     "Search: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa..."},
    {"ToolCallWithoutName",
     {R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":[]}]}})"},
     "assistant",
     "Used Tool",
     R"( {"input":[],"type":"tool_use"})",
     {},
     "use",
     "Used Tool"},
    {"ToolCallGlobTaskOther",
     {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Glob","input":{"pattern":"**/*.rs"}}]}})"},
     "assistant",
     "Files: **/*.rs",
     R"( {"input":{"pattern":"**/*.rs"},"name":"Glob","type":"tool_use"})",
     "Glob",
     "use",
     "Files: **/*.rs"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `KindCase`. Without it a failing row would be printed as raw bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

// The fixture serves the parameterised test. The plain TEST cases below share the name but not
// this class, so they can't call `GetParam`. The prefix "Kinds" given at the instantiation keeps
// the two suites apart.
class RecordKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(RecordKind, BecomesItsMessage) {
  const KindCase& c = GetParam();
  const std::optional<ParsedMessage> m = last_line_message(c.lines);
  // Stops here when there is no message, since the lines below dereference `m`.
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->role, c.role);
  EXPECT_EQ(m->content_preview, c.preview);
  // The message's value is optional, and an absent one doesn't equal an empty string. The row with
  // a tool result without content therefore requires "" to be present.
  EXPECT_EQ(m->search_content, c.search);
  EXPECT_EQ(m->tool_name, c.tool_name);
  EXPECT_EQ(m->tool_type, c.tool_type);
  EXPECT_EQ(m->tool_summary, c.tool_summary);
  EXPECT_EQ(m->has_code, c.has_code);
  EXPECT_EQ(m->has_error, c.has_error);
  EXPECT_EQ(m->has_file_changes, c.has_file_changes);
  if (m->role != "assistant") {
    // Tests presence, not value: a token count of 0 would fail here too.
    EXPECT_FALSE(m->input_tokens || m->output_tokens || m->model);
  }
}

// GoogleTest requires these names to be unique and made of letters, digits or underscores, so a
// new row needs such a name.
INSTANTIATE_TEST_SUITE_P(Kinds, RecordKind, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordKind, LinesThatYieldNoMessage) {
  // Covers blank lines, text that isn't JSON, JSON that isn't an object, and types that are
  // missing, unknown or not strings. A complete object followed by more text is refused as a
  // whole, just like one that is cut short.
  const char* lines[] = {
      "",
      "   ",
      "abcd",
      "[1,2]",
      "{}",
      "\"text\"",
      R"({"type":"progress","uuid":"p"})",
      R"({"type":7,"content":"x"})",
      R"({"message":{"content":"no type"}})",
      R"({"type":"user"} trailing)",
      R"({"type":"user","message":{"content":"cut)",
  };
  for (const char* line : lines) {
    EXPECT_FALSE(last_line_message({line}).has_value()) << line;
  }
}

// A line that is not valid UTF-8 is read with U+FFFD in place of each bad
// sequence; the rest of its record is read as usual.
TEST(RecordKind, InvalidUtf8IsReadWithReplacementCharacters) {
  // The literals are split after \xff because a hex escape takes in every hex digit that follows,
  // and "b" is one. In the second case the two bytes are the start of one three-byte character and
  // give a single U+FFFD.
  const struct {
    const char* line;
    const char* text;
  } cases[] = {
      {"{\"type\":\"user\",\"message\":{\"content\":\"a\xff"
       "b\"}}",
       "a\xef\xbf\xbd"
       "b"},
      {"{\"type\":\"user\",\"message\":{\"content\":\"cut \xe2\x82\"}}", "cut \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    const std::optional<ParsedMessage> m = last_line_message({c.line});
    ASSERT_TRUE(m.has_value()) << c.line;
    EXPECT_EQ(m->role, "user");
    EXPECT_EQ(m->search_content, std::optional<std::string>(c.text));
    // The length is that of the line in the file, not of the repaired text. In the first case one
    // bad byte becomes three, which must not be counted.
    EXPECT_EQ(m->byte_length, std::string(c.line).size());
  }
}

TEST(RecordKind, DeepNestingIsUnreadableNotFatal) {
  // The record is well formed apart from its depth of 100000 arrays. A parser that recursed once
  // per level could exhaust the stack, so such a line has to yield no message.
  std::string deep = R"({"type":"user","content":"x","n":)";
  deep += std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(last_line_message({deep}).has_value());
  // An ordinary depth of 100 must still be read, so the limit has to lie between the two.
  std::string shallow = R"({"type":"user","content":"x","n":)";
  shallow += std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(last_line_message({shallow}).has_value());
  // Brackets inside strings don't count as nesting.
  std::string quoted = R"({"type":"user","content":")" + std::string(1000, '[') + R"(\"{"})";
  // The escaped quote doesn't end the string, so the brace after it is text as well and must not
  // count either.
  EXPECT_TRUE(last_line_message({quoted}).has_value());
}

TEST(RecordKind, DuplicateKeysTakeTheLaterValue) {
  const auto m =
      last_line_message({R"({"type":"system","type":"user","content":"a","content":"b"})"});
  ASSERT_TRUE(m.has_value());
  // "system" here, or "a" below, would mean that the first of the two values had won.
  EXPECT_EQ(m->role, "user");
  EXPECT_EQ(m->search_content, "b");
}

TEST(RecordKind, TimestampCopiedAsWritten) {
  EXPECT_EQ(last_line_message({R"({"type":"user","content":"a","timestamp":"  odd "})"})->timestamp,
            "  odd ");
  // A timestamp that isn't a string becomes an empty one; the record still gives its message.
  EXPECT_EQ(last_line_message({R"({"type":"user","content":"a","timestamp":5})"})->timestamp, "");
}

TEST(RecordKind, TokenUsageAndModel) {
  struct Case {
    const char* usage;
    std::optional<std::int64_t> input, output, cache_read, cache_creation;
  };
  // Zero and negative counts are kept, and 0 differs from an absent count. INT64_MAX,
  // 9223372036854775807, is the largest that fits; one more is dropped instead of wrapping round.
  // Numbers written as 1.0 or 1e3 are dropped although their value is whole, and so are strings,
  // null and booleans.
  const Case cases[] = {
      {R"({"input_tokens":0,"output_tokens":12,"cache_read_input_tokens":-3,"cache_creation_input_tokens":9223372036854775807})",
       0, 12, -3, INT64_MAX},
      {R"({"input_tokens":1.0,"output_tokens":1e3,"cache_read_input_tokens":9223372036854775808,"cache_creation_input_tokens":"5"})",
       {},
       {},
       {},
       {}},
      {R"({"input_tokens":null,"output_tokens":true})", {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    // The assistant's content is a plain string here, which must be accepted just like an array of
    // blocks.
    const std::string line =
        std::string(R"({"type":"assistant","message":{"model":"m-1","usage":)") + c.usage +
        R"(,"content":"hi"}})";
    const auto m = last_line_message({line});
    ASSERT_TRUE(m.has_value()) << c.usage;
    EXPECT_EQ(m->input_tokens, c.input) << c.usage;
    EXPECT_EQ(m->output_tokens, c.output) << c.usage;
    EXPECT_EQ(m->cache_read_tokens, c.cache_read) << c.usage;
    EXPECT_EQ(m->cache_creation_tokens, c.cache_creation) << c.usage;
    EXPECT_EQ(m->model, "m-1");
  }
  // Token counts also come with tool calls.
  const auto call = last_line_message(
      {R"({"type":"assistant","message":{"usage":{"output_tokens":4},"content":[{"type":"tool_use","name":"X"}]}})"});
  EXPECT_EQ(call->output_tokens, 4);
  // This record has no "model", so the field is absent and not an empty string.
  EXPECT_EQ(call->model, std::nullopt);
}

TEST(RecordKind, ToolResultFindsTheLatestRecordOfItsParentUuid) {
  const auto m = last_line_message({
      R"({"type":"assistant","uuid":"u","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})",
      R"({"type":"assistant","uuid":"u","message":{"content":[{"type":"tool_use","name":"Write","input":{"file_path":"a/b"}}]}})",
      R"({"type":"user","parentUuid":"u","message":{"content":[{"type":"tool_result","content":"ok"}]}})",
  });
  // Both calls have the uuid "u". The Bash call comes first and would be the answer if the earlier
  // record were kept.
  EXPECT_EQ(m->tool_name, "Write");
  // A result's summary is worded as done, unlike that of the call itself, "Writing to f.md...".
  // The path "a/b" is shortened to "b".
  EXPECT_EQ(m->tool_summary, "File created successfully at: b");
  EXPECT_TRUE(m->has_file_changes);
}

TEST(RecordKind, ToolCallPreviewCutsWriteContentAtCharacters) {
  std::string content;
  // Makes 200 characters: a JSON line feed escape at positions 49, 99, 149 and 199, and a two-byte
  // character elsewhere.
  for (int i = 0; i < 200; ++i) content += i % 50 == 49 ? "\\n" : "\xc3\xa9";  // é
  const auto m = last_line_message(
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Write","input":{"file_path":"f","content":")" +
       content + R"("}}]}})"});
  std::string expected = "Write f: ";
  // The cut falls after 150 decoded characters, which are 147 two-byte characters and 3 line feeds
  // shown as spaces, 297 bytes in all. Position 149 is a line feed, so a space stays in front of
  // the dots. A cut counted in bytes would end far earlier.
  for (int i = 0; i < 150; ++i) expected += i % 50 == 49 ? " " : "\xc3\xa9";
  EXPECT_EQ(m->content_preview, expected + "...");
}

}  // namespace
}  // namespace ormelk::parser
