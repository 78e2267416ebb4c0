// The texts of the context answers, from memory lists built in place.
#include <gtest/gtest.h>

#include "context/context_search.hpp"
#include "context/lifeboat.hpp"
#include "context/percent.hpp"
#include "context/project_context.hpp"
#include "context/recent_memories.hpp"
#include "context/session_view.hpp"
#include "context/white_space.hpp"

namespace ormelk::context {
namespace {

// Fields without a parameter here keep their defaults. An omitted context stays unset, which the
// tests tell apart from a context set to an empty string.
Memory memory(MemoryType type, std::string title, std::string content, float confidence,
              std::vector<std::string> tags = {}, std::optional<std::string> context = {}) {
  Memory m;
  m.memory_type = type;
  m.title = std::move(title);
  m.content = std::move(content);
  m.confidence = confidence;
  m.tags = std::move(tags);
  m.context = std::move(context);
  return m;
}

// 0.125 * 100 is exactly 12.5 and goes down to the even 12, while 37.5 goes up to the even 38.
// Rounding halves up would give 13 for the first.
TEST(ContextTexts, PercentRoundsTheFloatProductHalfToEven) {
  const std::pair<float, const char*> cases[] = {
      {0.85F, "85"}, {0.125F, "12"}, {0.375F, "38"}, {0.615F, "62"},
      {0.005F, "0"}, {0.855F, "86"}, {1.0F, "100"},  {0.0F, "0"},
  };
  for (auto [confidence, text] : cases) EXPECT_EQ(confidence_percent(confidence), text) << text;
}

TEST(ContextTexts, TrimTakesUnicodeWhiteSpaceOffBothEnds) {
  // C2 A0 is U+00A0 and E3 80 80 is U+3000, white space outside ASCII. The literal is split before
  // "auth" because a \x escape takes every hex digit that follows it, so the a would be read as
  // part of \xA0.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\xC2\xA0"
       "auth"
       "\xE3\x80\x80",
       "auth"},
      {"  a b  ", "a b"},
      {"\xFF x", "\xFF x"},              // an ill-formed byte is text
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // U+200B is not white space
  };
  for (auto [text, trimmed] : cases) EXPECT_EQ(trim_white_space(text), trimmed) << text;
}

TEST(ContextTexts, SearchTextsOfRouteAndTool) {
  // The second memory has no tags and a context that is set but empty. The route's text leaves the
  // context out, while the tool's text prints a bare "Context: " line for it.
  const std::vector<Memory> found = {
      memory(MemoryType::Decision, "Use JWT", "Tokens expire\nafter 1h", 0.85F, {"auth", "api"}),
      memory(MemoryType::Fact, "Port", "19420", 0.125F, {}, std::string()),
  };
  // Content goes in unchanged: the indent of three spaces stands before its first line, and "after
  // 1h" starts at the margin.
  EXPECT_EQ(format_context_search("web", "auth", found),
            "Found 2 memories in project 'web' for query 'auth':\n\n"
            "1. [Decision] Use JWT (confidence: 85%)\n   Tokens expire\nafter 1h\n"
            "   Tags: auth, api\n\n"
            "2. [Fact] Port (confidence: 12%)\n   19420\n\n");
  // An empty query drops the "for query" part, and a count of one keeps the plural word.
  EXPECT_EQ(format_context_search("web", "", {found[1]}),
            "Found 1 memories in project 'web':\n\n1. [Fact] Port (confidence: 12%)\n"
            "   19420\n\n");
  // With nothing found the answer is one sentence without a line break at its end.
  EXPECT_EQ(format_context_search("web", "x", {}),
            "No memories found for query 'x' in project 'web'.");
  EXPECT_EQ(format_context_search("web", "", {}), "No memories found in project 'web'.");

  // The tool's text trims the query, prints "decision" as Decision and "BUG" as Fact, and leaves
  // out "nope", which matches no type.
  ContextQuery query{"  auth\u3000", std::vector<std::string>{"decision", "BUG", "nope"},
                     std::vector<std::string>{"api"}, 10};
  // The formatter describes the filters but does not apply them: "Port" has no api tag and is
  // still listed, because the caller passed it.
  EXPECT_EQ(format_search_tool_text("web", query, found),
            "Found 2 memories in project 'web' for query 'auth', types [Decision, Fact], "
            "tags [api]:\n\n"
            "1. [Decision] Use JWT (confidence: 85%)\n   Tokens expire\nafter 1h\n"
            "   Tags: auth, api\n\n"
            "2. [Fact] Port (confidence: 12%)\n   19420\n   Context: \n\n");
  EXPECT_EQ(format_search_tool_text("web", query, {}),
            "No memories found for query 'auth' with types [Decision, Fact] with tags [api] in "
            "project 'web'.");
  // A filter that was given is named even when nothing is left in it: "bugs" matches no type, so
  // the list prints as []. The default ContextQuery below prints no filter at all.
  ContextQuery unknown_types{"", std::vector<std::string>{"bugs"}, std::vector<std::string>{}, 10};
  EXPECT_EQ(format_search_tool_text("web", unknown_types, {}),
            "No memories found with types [] with tags [] in project 'web'.");
  EXPECT_EQ(format_search_tool_text("web", ContextQuery{}, {found[1]}),
            "Found 1 memories in project 'web':\n\n1. [Fact] Port (confidence: 12%)\n   19420\n"
            "   Context: \n\n");
}

TEST(ContextTexts, ProjectDigestHasASectionPerKindWithMemories) {
  ProjectDigest digest;
  EXPECT_EQ(format_project_context("web", digest), "No memories found for project 'web'.");
  // The index into by_type is the kind: 0 for decisions, 1 for facts and, further down, 4 for
  // tasks. The asterisks in the content come out unescaped.
  digest.by_type[0] = {memory(MemoryType::Decision, "D", "use **x**", 0.9F)};
  digest.by_type[1] = {memory(MemoryType::Fact, "F1", "a", 0.5F),
                       memory(MemoryType::Fact, "F2", "b", 0.4F)};
  // The 3 in the heading is the sum over the sections, 1 + 2, and kinds without memories get no
  // section.
  EXPECT_EQ(format_project_context("web", digest),
            "Project Context for 'web' (3 memories):\n\n"
            "## Key Decisions\n- **D**: use **x**\n\n"
            "## Facts & Discoveries\n- **F1**: a\n- **F2**: b\n\n");
  ProjectDigest tasks;
  tasks.by_type[4] = {memory(MemoryType::Task, "T", "do", 0.5F)};
  EXPECT_EQ(format_project_context("web", tasks),
            "Project Context for 'web' (1 memories):\n\n## Tasks\n- **T**: do\n\n");
}

TEST(ContextTexts, RecentMemoriesNameTheSessionsAskedFor) {
  EXPECT_EQ(format_recent_memories({}, 3, "web"),
            "No memories extracted from recent 3 sessions in project 'web'.");
  // The 3 is the number of sessions asked for, passed in by the caller. The confidence gives 85.5,
  // which rounds to the even 86.
  EXPECT_EQ(format_recent_memories({memory(MemoryType::Preference, "Tabs", "two\nlines", 0.855F)},
                                   3, "web"),
            "Found 1 memories from last 3 sessions in project 'web':\n\n"
            "1. [Preference] Tabs (confidence: 86%)\n   two\nlines\n\n");
}

TEST(ContextTexts, SessionContextShowsStateAndFiveEntriesPerSection) {
  SessionContextView view;
  EXPECT_EQ(format_session_context("web", view),
            "## Session Context for web\n\n### Current State\n");
  // A task set to an empty string still gets its line, unlike the unset one above.
  view.context.active_task = "";
  view.context.resume_context = "resume here";
  view.context.recent_decisions = {"d1"};
  view.context.open_questions = {"q1", "q2"};
  // Seven memories against a limit of five: H0 to H4 are printed in order, H5 and H6 are left out
  // without a note.
  for (int i = 0; i < 7; ++i) {
    view.persistent_memories.push_back(
        memory(MemoryType::Fact, "H" + std::to_string(i), "h", 0.9F));
  }
  view.session_memories = {memory(MemoryType::Task, "S", "s", 0.5F)};
  view.recent_memories = {memory(MemoryType::Context, "R", "r", 0.5F)};
  EXPECT_EQ(format_session_context("web", view),
            "## Session Context for web\n\n### Current State\n"
            "**Active Task:** \n**Resume Context:** resume here\n"
            "\n**Recent Decisions:**\n- d1\n"
            "\n**Open Questions:**\n- q1\n- q2\n"
            "\n### Persistent Knowledge (High Importance)\n"
            "- **[Fact] H0**: h\n- **[Fact] H1**: h\n- **[Fact] H2**: h\n- **[Fact] H3**: h\n"
            "- **[Fact] H4**: h\n"
            "\n### This Session's Memories\n- **[Task] S**: s\n"
            "\n### Recent Memories (Last 3 Sessions)\n- **[Context] R**: r\n");
}

TEST(ContextTexts, LifeboatSummaryFromTheRow) {
  SessionContext row;
  EXPECT_EQ(build_lifeboat_summary(row), "Session context saved");
  row.open_questions = {"A", "B"};
  EXPECT_EQ(build_lifeboat_summary(row), "Questions: A, B");
  row.active_task = "Refactor the parser";
  row.recent_decisions = {"x", "y"};
  row.open_questions = {"Keep the old API?", "Support CRLF?"};
  // The parts that are set are joined with "; ": decisions as a count, questions as their texts
  // joined with ", ". The row with nothing set, above, gave a fixed sentence instead.
  EXPECT_EQ(build_lifeboat_summary(row),
            "Task: Refactor the parser; Decisions: 2; Questions: Keep the old API?, Support CRLF?");
  SessionContext empty_task;
  // Set though empty, the task counts as a part, so the fixed sentence is not used.
  empty_task.active_task = "";
  EXPECT_EQ(build_lifeboat_summary(empty_task), "Task: ");
}

}  // namespace
}  // namespace ormelk::context
