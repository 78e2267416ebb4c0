/*
 * Checks that a comma-separated tag filter is split, trimmed and lower-cased, and that a memory
 * matches when its stored JSON array holds every wanted tag, in whatever case or order.
 */
#include "search/tag_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ormelk::search {
namespace tag_filter_test {

TEST(TagFilter, TrimSplitAndMatch) {
  EXPECT_EQ(trim_white_space("\u3000 \tUnit Tests\u00A0\n"), "Unit Tests");
  EXPECT_EQ(trim_white_space(" \u2028 "), "");
  // A byte that is not valid UTF-8 is kept, not trimmed or replaced.
  EXPECT_EQ(trim_white_space("\xFF "), "\xFF");
  EXPECT_EQ(normalize_tag("  ΣΟΦΟΣ "), "σοφος");  // final sigma
  EXPECT_EQ(split_tag_filter("Auth, API ,,\u00A0"), (std::vector<std::string>{"auth", "api"}));
  EXPECT_TRUE(split_tag_filter(",").empty());

  const std::vector<std::string> wanted{"auth", "api"};
  EXPECT_TRUE(memory_matches_tags(R"(["API","x","AUTH"])", wanted));
  EXPECT_FALSE(memory_matches_tags(R"(["auth"])", wanted));
  // One element that is not a string makes the whole array fail, though both wanted tags are
  // there.
  EXPECT_FALSE(memory_matches_tags(R"(["auth", "api", 1])", wanted));
  EXPECT_FALSE(memory_matches_tags(R"([" auth", "api"])", wanted));  // stored tags are not trimmed
  // With nothing wanted, even unreadable tags match.
  EXPECT_TRUE(memory_matches_tags("not json", {}));
}

}  // namespace tag_filter_test
}  // namespace ormelk::search
