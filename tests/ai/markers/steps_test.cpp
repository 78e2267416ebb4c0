// The pure steps of marker detection: estimates and chunks, target counts,
// the conversation filter, and turning candidates and labels into markers.
#include <gtest/gtest.h>

#include <limits>

#include "ai/markers/chunks.hpp"
#include "ai/markers/types.hpp"

namespace {

using namespace ormelk::ai;

// Each message carries its list index as sequence_num, a role that the conversation filter keeps,
// and the given length as it is, negative values included. The tests below compare positions and
// sizes, so the order of lengths is the order of messages.
std::vector<MarkerMessage> messages_of_lengths(const std::vector<std::int64_t>& lengths) {
  std::vector<MarkerMessage> out;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    MarkerMessage m;
    m.sequence_num = static_cast<std::int32_t>(i);
    m.role = "user";
    m.byte_length = lengths[i];
    out.push_back(m);
  }
  return out;
}

// Reduces chunks to their sizes, which is enough to show where a boundary fell; what the chunks
// hold is covered by PositionsAreConsecutiveAndInOrder.
std::vector<std::size_t> chunk_sizes(const std::vector<std::vector<std::size_t>>& chunks) {
  std::vector<std::size_t> out;
  for (const auto& c : chunks) out.push_back(c.size());
  return out;
}

TEST(MarkerChunks, EstimatePerMessage) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The expected values follow (bytes + 100) / 3 in whole numbers, with bytes held to 0..800: 2
  // gives 102 / 3 = 34, 799 gives 899 / 3 = 299, and -5 counts as 0 and gives 33. The largest
  // int64 shows that the cap also covers lengths where adding 100 would overflow.
  const std::pair<std::int64_t, std::uint64_t> cases[] = {
      {0, 33}, {2, 34}, {-5, 33}, {799, 299}, {800, 300}, {1 << 20, 300}, {max, 300},
  };
  for (auto [bytes, expected] : cases) {
    EXPECT_EQ(estimate_message_tokens(bytes), expected) << bytes;
  }
}

TEST(MarkerChunks, BudgetBoundaries) {
  // 233 x 300 = 69900: one chunk; a 234th starts the next.
  EXPECT_EQ(
      chunk_sizes(chunk_conversation(messages_of_lengths(std::vector<std::int64_t>(233, 800)))),
      (std::vector<std::size_t>{233}));
  EXPECT_EQ(
      chunk_sizes(chunk_conversation(messages_of_lengths(std::vector<std::int64_t>(234, 800)))),
      (std::vector<std::size_t>{233, 1}));
  // 69900 + 100 reaches exactly 70000 and stays; one more (estimate 33) does not.
  std::vector<std::int64_t> exact(233, 800);
  exact.push_back(200);  // (200 + 100) / 3 = 100
  // An empty message still costs 33 tokens, so it cannot slip into a chunk that is already at
  // 70000.
  exact.push_back(0);
  EXPECT_EQ(chunk_sizes(chunk_conversation(messages_of_lengths(exact))),
            (std::vector<std::size_t>{234, 1}));
  std::vector<std::int64_t> over(233, 800);
  over.push_back(203);  // 101: 70001
  EXPECT_EQ(chunk_sizes(chunk_conversation(messages_of_lengths(over))),
            (std::vector<std::size_t>{233, 1}));
  // Damaged stored lengths neither overflow nor make an empty chunk.
  const auto damaged =
      chunk_conversation(messages_of_lengths({-1, std::numeric_limits<std::int64_t>::max(), 0}));
  // The three estimates are 33, 300 and 33, together 366, so they share one chunk.
  EXPECT_EQ(chunk_sizes(damaged), (std::vector<std::size_t>{3}));
  // No messages means no chunks at all, not one chunk that is empty.
  EXPECT_TRUE(chunk_conversation({}).empty());
}

TEST(MarkerChunks, PositionsAreConsecutiveAndInOrder) {
  // Each message is capped at 300 tokens, so 500 of them need chunks of 233, 233 and 34. The
  // running counter must carry on across both boundaries.
  const auto chunks = chunk_conversation(messages_of_lengths(std::vector<std::int64_t>(500, 900)));
  std::size_t next = 0;
  for (const auto& chunk : chunks) {
    ASSERT_FALSE(chunk.empty());
    for (std::size_t pos : chunk) EXPECT_EQ(pos, next++);
  }
  // The loop alone would pass if the last messages were lost; the final count rules that out.
  EXPECT_EQ(next, 500u);
}

TEST(MarkerChunks, TargetCount) {
  // The target is one marker per 40 messages, rounded down and held to 5..20: 239 / 40 = 5, 240 /
  // 40 = 6, 799 / 40 = 19, and 100000 stops at 20.
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {0, 5},   {30, 5}, {239, 5},  {240, 6},  {250, 6},     {279, 6},
      {300, 7}, {50, 5}, {799, 19}, {800, 20}, {100000, 20},
  };
  for (auto [n, expected] : cases) EXPECT_EQ(marker_target_count(n), expected) << n;
}

TEST(MarkerFilter, RolesToolTypesAndThinkingEntries) {
  struct Case {
    std::string role;
    std::optional<std::string> tool_type;
    bool kept;
  };
  // Roles match exactly, so "User" is refused. A tool type that is present excludes the message
  // even when it is the empty string; only an absent one passes.
  const Case roles[] = {{"user", {}, true},        {"assistant", {}, true},
                        {"system", {}, false},     {"User", {}, false},
                        {"human", {}, false},      {"assistant", "use", false},
                        {"user", "result", false}, {"user", "", false}};
  for (const auto& c : roles) {
    MarkerMessage m;
    m.role = c.role;
    m.tool_type = c.tool_type;
    EXPECT_EQ(is_conversation_role(m), c.kept) << c.role;
  }
  // A line counts only if the whole of it parses as a JSON object whose message.content array has
  // an entry with the string type "thinking". The word inside ordinary text, a type that is itself
  // an array, and trailing characters after valid JSON all give false.
  const std::pair<std::string, bool> lines[] = {
      {R"({"message":{"content":[{"type":"text"},{"type":"thinking","thinking":"x"}]}})", true},
      {R"({"message":{"content":[{"type":"text","text":"thinking"}]}})", false},
      {R"({"message":{"content":"thinking"}})", false},
      {R"({"message":{"content":[{"type":["thinking"]}]}})", false},
      {R"({"message":"x"})", false},
      {R"([{"message":{"content":[{"type":"thinking"}]}}])", false},
      {"not json", false},
      {R"({"message":{"content":[{"type":"thinking"}]}} trailing)", false},
      {"", false},
  };
  for (const auto& [line, thinking] : lines) EXPECT_EQ(is_thinking_entry(line), thinking) << line;
}

TEST(MarkerLabels, FlattenGroupAndAttach) {
  MarkerIndicesByType lists;
  // The lists are filled out of type order on purpose: flattening must put Breakthrough before Bug
  // before Stuck, while keeping the order inside a list (42 before 5) and the duplicate 5.
  lists.of(MarkerType::Stuck) = {9};
  lists.of(MarkerType::Breakthrough) = {5, 5};
  lists.of(MarkerType::Bug) = {42, 5, -1};
  const auto flat = flatten_marker_indices(lists);
  ASSERT_EQ(flat.size(), 6u);
  EXPECT_EQ(flat[0].type, MarkerType::Breakthrough);
  EXPECT_EQ(flat[2].type, MarkerType::Bug);
  EXPECT_EQ(flat[2].idx, 42);
  EXPECT_EQ(flat[5].type, MarkerType::Stuck);
  // Grouping undoes flattening, so duplicates and the negative index must survive the round trip.
  EXPECT_EQ(group_by_type(flat).lists, lists.lists);

  // Labels are matched by index alone, so the Breakthrough and Bug markers at 5 share one. The
  // later label for 5 replaces the earlier one entirely: its missing description becomes "" and
  // "old" is not kept. Index 77 belongs to no marker and is dropped.
  const std::vector<Phase2Label> labels = {
      {5, "first", "old"}, {5, "Second", std::nullopt}, {9, "Stuck here", "why"}, {77, "x", "y"}};
  const auto markers = attach_marker_labels(lists, labels);
  ASSERT_EQ(markers.size(), 6u);
  struct Want {
    MarkerType type;
    std::int32_t idx;
    std::string label, description;
  };
  const Want want[] = {
      {MarkerType::Breakthrough, 5, "Second", ""}, {MarkerType::Breakthrough, 5, "Second", ""},
      {MarkerType::Bug, 42, "Bug at 42", ""},      {MarkerType::Bug, 5, "Second", ""},
      {MarkerType::Bug, -1, "Bug at -1", ""},      {MarkerType::Stuck, 9, "Stuck here", "why"}};
  for (std::size_t i = 0; i < markers.size(); ++i) {
    EXPECT_EQ(markers[i].marker_type, want[i].type) << i;
    EXPECT_EQ(markers[i].idx, want[i].idx) << i;
    EXPECT_EQ(markers[i].label, want[i].label) << i;
    EXPECT_EQ(markers[i].description, want[i].description) << i;
  }

  // Without any labels the type name stands alone, unlike the "Bug at 42" form used when labels
  // exist but miss an index.
  const auto fallback = fallback_markers({{MarkerType::Bug, 3}, {MarkerType::Ship, 1}});
  ASSERT_EQ(fallback.size(), 2u);
  EXPECT_EQ(fallback[0].label, "Bug");
  EXPECT_EQ(fallback[1].label, "Ship");
  EXPECT_EQ(fallback[1].description, "");
}

TEST(MarkerLabels, TypeNames) {
  const char* texts[] = {"breakthrough", "ship", "decision", "bug", "stuck"};
  const char* labels[] = {"Breakthrough", "Ship", "Decision", "Bug", "Stuck"};
  // Both arrays run parallel to kMarkerTypes, so a new or reordered type needs the same change in
  // each of them.
  for (std::size_t i = 0; i < kMarkerTypeCount; ++i) {
    EXPECT_EQ(marker_type_text(kMarkerTypes[i]), texts[i]);
    EXPECT_EQ(marker_type_label(kMarkerTypes[i]), labels[i]);
  }
}

}  // namespace
