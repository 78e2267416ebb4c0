// The memory row mapper and the JSON form of memories: the storage classes
// each column accepts, the tags rule, and the numbers and key order written.
#include "search/memory_record.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace ormelk::search {
namespace memory_record_test {

using nlohmann::json;

// The 13 columns of a memory row with every value written out; a case
// replaces one of them.
struct RowValues {
  // Each value is a piece of SQL, quotes included, so a case also picks the storage class: 7 is an
  // integer, '7' a text.
  std::string id = "7";
  std::string project = "'p'";
  std::string session = "'s'";
  std::string type = "'decision'";
  std::string title = "'t'";
  std::string content = "'c'";
  // NULL is the plain value only for context and file; the mapper refuses it in the other columns
  // tried below.
  std::string context = "NULL";
  std::string tags = "'[]'";
  std::string confidence = "0.8";
  std::string validated = "0";
  std::string extracted = "'2026-01-01T00:00:00+00:00'";
  std::string file = "NULL";
  std::string state = "'new'";
};

// Selects the literals without a table, so no column affinity converts them and the mapper sees
// each storage class as written. The literals have no column names; their order in the list tells
// the mapper which is which. An empty result means the row was refused.
std::optional<Memory> map_row(const RowValues& v) {
  SQLite::Database c(":memory:");
  SQLite::Statement s(c, "SELECT " + v.id + ", " + v.project + ", " + v.session + ", " + v.type +
                             ", " + v.title + ", " + v.content + ", " + v.context + ", " + v.tags +
                             ", " + v.confidence + ", " + v.validated + ", " + v.extracted + ", " +
                             v.file + ", " + v.state);
  EXPECT_TRUE(s.executeStep());
  try {
    return memory_from_row(s);
  } catch (const base::ServiceError& e) {
    // A refused row must raise an error of kind Database. Exceptions of other types are not caught
    // and fail the test.
    EXPECT_EQ(e.kind(), base::ErrorKind::Database);
    return std::nullopt;
  }
}

TEST(MemoryFromRow, ReadsEveryColumn) {
  RowValues v;
  v.context = "'why'";
  // White space around the array is allowed, and the tags keep their stored order: b stays before
  // a.
  v.tags = "' [\"b\", \"a\"]\n'";
  v.file = "'src/x.cpp'";
  v.validated = "1";
  const auto m = map_row(v);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 7);
  EXPECT_EQ(m->project_id, "p");
  EXPECT_EQ(m->session_id, "s");
  EXPECT_EQ(m->memory_type, MemoryType::Decision);
  EXPECT_EQ(m->context, "why");
  EXPECT_EQ(m->tags, (std::vector<std::string>{"b", "a"}));
  // The column holds the 64-bit 0.8; the exact comparison with 0.8F requires rounding to the
  // nearest float.
  EXPECT_EQ(m->confidence, 0.8F);
  EXPECT_TRUE(m->is_validated);
  EXPECT_EQ(m->file_reference, "src/x.cpp");
  EXPECT_EQ(m->state, "new");

  const auto bare = map_row(RowValues{});
  ASSERT_TRUE(bare);
  // NULL becomes an absent value, not an empty string.
  EXPECT_FALSE(bare->context);
  EXPECT_FALSE(bare->file_reference);
}

TEST(MemoryFromRow, AcceptedAndRefusedValues) {
  struct Case {
    // A pointer to member lets the table name the one column a case replaces.
    std::string RowValues::*column;
    std::string value;
    bool maps;
  };
  // Types are not coerced: the text '7' is no id, the text '0.5' no confidence, and the number 5
  // no project. The exception is an integer where a real is expected: confidence 1 maps.
  const Case cases[] = {
      {&RowValues::id, "NULL", false},
      {&RowValues::id, "'7'", false},
      {&RowValues::title, "NULL", false},
      {&RowValues::title, "X'FF'", false},                // a BLOB
      {&RowValues::title, "CAST(X'FF' AS TEXT)", false},  // not UTF-8
      {&RowValues::project, "5", false},
      {&RowValues::type, "NULL", false},
      {&RowValues::tags, "NULL", false},
      {&RowValues::context, "3", false},
      {&RowValues::file, "X'00'", false},
      {&RowValues::confidence, "NULL", false},
      {&RowValues::confidence, "'0.5'", false},
      {&RowValues::confidence, "1", true},
      {&RowValues::validated, "NULL", false},
      {&RowValues::validated, "2", true},
      {&RowValues::state, "NULL", false},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so that only one column differs from a row known to map.
    RowValues v;
    v.*c.column = c.value;
    EXPECT_EQ(map_row(v).has_value(), c.maps) << c.value;
  }
}

TEST(MemoryFromRow, KindsAndOddValues) {
  // Letter case is ignored, some words are aliases (bug is a Fact, Spec a Context), and unknown or
  // empty text falls back to Context. Only a value that is not text, such as NULL, makes the row
  // fail.
  const std::pair<std::string, MemoryType> kinds[] = {
      {"'FACT'", MemoryType::Fact},      {"'bug'", MemoryType::Fact},
      {"'Spec'", MemoryType::Context},   {"'task'", MemoryType::Task},
      {"'gossip'", MemoryType::Context}, {"''", MemoryType::Context},
  };
  for (const auto& [text, kind] : kinds) {
    RowValues v;
    v.type = text;
    const auto m = map_row(v);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(m->memory_type, kind) << text;
  }

  RowValues v;
  // Neither 0 nor 1, yet it must read as true.
  v.validated = "2";
  v.confidence = "1";
  auto m = map_row(v);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_validated);
  EXPECT_EQ(m->confidence, 1.0F);

  // Far above the largest float, about 3.4e38: the row still maps, with infinity as its
  // confidence.
  v.confidence = "1e300";
  m = map_row(v);
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::isinf(m->confidence));
}

TEST(MemoryTags, OnlyAnArrayOfStrings) {
  // Whatever is not an array of strings gives an empty list, never an error. One wrong element
  // discards the whole list, so ["a", 1] does not yield "a". Text after the array also discards
  // it, while white space there does not. The last case nests 200 arrays.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"[]", {}},
      {"[\"a\",\"b\"]", {"a", "b"}},
      {" \t\r\n[\"x\"] \n", {"x"}},
      {"[\"a\", 1]", {}},
      {"", {}},
      {"null", {}},
      {"{\"a\":1}", {}},
      {"[\"a\"] x", {}},
      {"[\"a\"][\"b\"]", {}},
      {"\"a\"", {}},
      {std::string(200, '[') + std::string(200, ']'), {}},
  };
  for (const auto& [text, tags] : cases) EXPECT_EQ(parse_memory_tags(text), tags) << text;
}

TEST(NarrowToFloat, NearestOrInfinity) {
  // The largest float is 0x1.fffffep127 and the next step up would be 2^128; halfway between them
  // lies 0x1.ffffffp127. Doubles below that point round down to the maximum, and from it on they
  // become infinity.
  const float max = std::numeric_limits<float>::max();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(narrow_to_float(0.8), 0.8F);
  EXPECT_EQ(narrow_to_float(static_cast<double>(max)), max);
  EXPECT_EQ(narrow_to_float(0x1.fffffefp127), max);  // below the halfway point
  EXPECT_EQ(narrow_to_float(0x1.ffffffp127), inf);   // the tie rounds to 2^128
  EXPECT_EQ(narrow_to_float(-1e300), -inf);
  // NaN is unequal even to itself, so it cannot be checked with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(narrow_to_float(std::nan(""))));
}

// What the JSON layer writes for a 64-bit number, and what a 32-bit
// confidence becomes once widened.
TEST(NumberWriter, ShortestRoundTrip) {
  const std::pair<double, std::string> doubles[] = {
      {1.0, "1.0"},    {0.5, "0.5"},    {1e16, "1e+16"},
      {1e-5, "1e-05"}, {1e-6, "1e-06"}, {static_cast<double>(0.7F), "0.699999988079071"},
  };
  for (const auto& [value, text] : doubles) EXPECT_EQ(json(value).dump(), text) << text;

  // Widening is exact, so it exposes the float's rounding: 0.8F is written as 0.800000011920929,
  // not 0.8. JSON has no infinity or NaN, so both become null.
  const std::pair<float, std::string> confidences[] = {
      {0.8F, "0.800000011920929"},
      {0.7F, "0.699999988079071"},
      {0.9F, "0.8999999761581421"},
      {0.5F, "0.5"},
      {1.0F, "1.0"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [value, text] : confidences) EXPECT_EQ(confidence_json(value).dump(), text);
}

TEST(MemoryToJson, KeysInByteOrderWithNulls) {
  Memory m;
  m.id = 3;
  m.project_id = "p";
  m.session_id = "s";
  m.memory_type = MemoryType::Preference;
  m.title = "t";
  m.content = "c";
  m.tags = {"x", "y"};
  m.confidence = 0.8F;
  m.extracted_at = "2026-01-01T00:00:00+00:00";
  m.state = "high";
  // A copy, so the second object differs only in the five fields set below.
  Memory other = m;
  other.id = 4;
  other.context = "why";
  other.file_reference = "f";
  // An empty tag list is written as [], whereas an absent context or file reference is written as
  // null.
  other.tags = {};
  other.confidence = std::numeric_limits<float>::infinity();

  EXPECT_EQ(memory_to_json({}).dump(), "[]");
  // The whole text is compared, which pins the key order as well as the values. is_validated is
  // not set above, so false is the initial value of a Memory.
  EXPECT_EQ(memory_to_json({m, other}).dump(),
            "[{\"confidence\":0.800000011920929,\"content\":\"c\",\"context\":null,"
            "\"extracted_at\":\"2026-01-01T00:00:00+00:00\",\"file_reference\":null,\"id\":3,"
            "\"is_validated\":false,\"memory_type\":\"preference\",\"project_id\":\"p\","
            "\"session_id\":\"s\",\"state\":\"high\",\"tags\":[\"x\",\"y\"],\"title\":\"t\"},"
            "{\"confidence\":null,\"content\":\"c\",\"context\":\"why\","
            "\"extracted_at\":\"2026-01-01T00:00:00+00:00\",\"file_reference\":\"f\",\"id\":4,"
            "\"is_validated\":false,\"memory_type\":\"preference\",\"project_id\":\"p\","
            "\"session_id\":\"s\",\"state\":\"high\",\"tags\":[],\"title\":\"t\"}]");
}

}  // namespace memory_record_test
}  // namespace ormelk::search
