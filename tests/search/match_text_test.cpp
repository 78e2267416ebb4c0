/*
 * Checks how a typed query becomes a full-text match string: split at Unicode white space, each
 * word given a trailing star and joined by single spaces, with quotes, operators and invalid UTF-8
 * kept as they are.
 */
#include "search/match_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ormelk::search {
namespace {

TEST(FtsMatchText, EveryWordAPrefixTerm) {
  const std::pair<std::string, std::string> cases[] = {
      {"alpha beta", "alpha* beta*"},
      {"  alpha \t\n beta  ", "alpha* beta*"},
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"a\u00A0b\u3000c\u2028d\u205Fe\u0085f", "a* b* c* d* e* f*"},
      {"a\u200Bb", "a\u200Bb*"},  // zero-width space is not White_Space
      {"foo*", "foo**"},
      {"\"unbalanced", "\"unbalanced*"},
      {"title:word AND (x)", "title:word* AND* (x)*"},
      {"\xFF\xFE bad", "\xFF\xFE* bad*"},
  };
  for (const auto& [query, match] : cases) EXPECT_EQ(fts_match_text(query), match) << query;
}

}  // namespace
}  // namespace ormelk::search
