/*
 * Checks the typed column readers against a single in-memory row, which a fresh fixture steps to
 * before each test. The enumerators index that row, so one test reads values with readers that
 * accept them, and the other pairs readers with values they must refuse. A refusal is a
 * ServiceError of kind Database; NULL passes through the optional readers as nullopt. An integer
 * may be read as a real, but a real is refused as an integer.
 */
#include "db/columns.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/error.hpp"
#include "test_db.hpp"

namespace ormelk::db {
namespace {

// One row holding every storage class and edge value the readers see.
class Columns : public ::testing::Test {
 protected:
  SQLite::Database c{":memory:", SQLite::OPEN_READWRITE};
  // Declared after the connection because members are built in this order and destroyed in
  // reverse: the statement is prepared on an open connection and finalized before that closes.
  SQLite::Statement row{c,
                        "SELECT 'text', NULL, 42, 2.5, x'0102', x'', x'ff', 1, 2, -1, "
                        "4294967296, 'caf' || char(233)"};
  void SetUp() override { ASSERT_TRUE(row.executeStep()); }
};

// Positions in the SELECT list above, from kText at 0 to kCafe at 11. A value inserted in the row
// needs its name at the same place here, or the later names read the wrong column.
enum Col {
  kText,
  kNull,
  kInt,
  kReal,
  kBlob,
  kEmptyBlob,
  kBadUtf8,
  kOne,
  kTwo,
  kMinus,
  kBig,
  kCafe
};

TEST_F(Columns, ReadValuesOfTheirOwnClass) {
  EXPECT_EQ(column_text(row, kText), "text");
  EXPECT_EQ(column_text(row, kCafe), "caf\xC3\xA9");
  EXPECT_EQ(column_optional_text(row, kNull), std::nullopt);
  EXPECT_EQ(column_int64(row, kInt), 42);
  EXPECT_EQ(column_optional_int64(row, kNull), std::nullopt);
  EXPECT_EQ(column_integer<std::uint32_t>(row, kInt), 42u);
  EXPECT_EQ(column_optional_integer<int>(row, kNull), std::nullopt);
  EXPECT_TRUE(column_bool(row, kOne));
  EXPECT_EQ(column_optional_bool(row, kNull), std::nullopt);
  EXPECT_DOUBLE_EQ(column_real(row, kReal), 2.5);
  EXPECT_DOUBLE_EQ(column_real(row, kInt), 42.0);
  EXPECT_EQ(column_blob(row, kBlob), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_TRUE(column_blob(row, kEmptyBlob).empty());
  EXPECT_EQ(column_optional_blob(row, kNull), std::nullopt);
}

TEST_F(Columns, RefuseOtherClassesAndRanges) {
  struct Case {
    const char* what;
    std::function<void()> read;
  };
  // kBig is 2^32, one more than a uint32 can hold, and index 99 lies beyond the 12 columns.
  const Case cases[] = {
      {"integer as text", [&] { column_text(row, kInt); }},
      {"blob as text", [&] { column_text(row, kBlob); }},
      {"null as text", [&] { column_text(row, kNull); }},
      {"invalid utf-8", [&] { column_optional_text(row, kBadUtf8); }},
      {"text as integer", [&] { column_int64(row, kText); }},
      {"real as integer", [&] { column_optional_int64(row, kReal); }},
      {"null as integer", [&] { column_int64(row, kNull); }},
      {"too big for uint32", [&] { column_integer<std::uint32_t>(row, kBig); }},
      {"negative as unsigned", [&] { column_optional_integer<std::uint64_t>(row, kMinus); }},
      {"boolean 2", [&] { column_bool(row, kTwo); }},
      {"boolean -1", [&] { column_optional_bool(row, kMinus); }},
      {"text as real", [&] { column_real(row, kText); }},
      {"text as blob", [&] { column_blob(row, kText); }},
      {"index past the end", [&] { column_text(row, 99); }},
  };
  for (const Case& k : cases) {
    try {
      k.read();
      ADD_FAILURE() << k.what << ": read without error";
    } catch (const base::ServiceError& e) {
      EXPECT_EQ(e.kind(), base::ErrorKind::Database) << k.what;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(e.message().rfind("Database error: column ", 0), 0u) << e.message();
    }
  }
}

}  // namespace
}  // namespace ormelk::db
