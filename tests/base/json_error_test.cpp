// The texts given for JSON the library refused: the reader's words for a
// syntax error, the library's message without its tag for anything else.
#include "base/json_error.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <stdexcept>

namespace {

using ormelk::base::json_error_text;
using ormelk::base::json_syntax_error;

// Each row throws one real exception and compares the returned text, so both the reader's wording
// and the tag stripping are pinned to literal strings.
TEST(JsonErrorText, LibraryExceptionsInPlainWords) {
  using json = nlohmann::json;
  // Columns count bytes from 1 within the line: the cut-short text has 8 bytes and fails at column
  // 8, while in " 2 3]" the unexpected 3 is the fourth byte. Rows that fail without parsing leave
  // the text empty.
  const struct {
    const char* name;
    std::string text;  // the text that was parsed, if any
    std::function<void()> fail;
    std::string expected;
  } cases[] = {
      {"prose", "I don't know", [] { json parsed = json::parse("I don't know"); },
       "expected value at line 1 column 1"},
      {"cut short", "{\"a\":[1,", [] { json parsed = json::parse("{\"a\":[1,"); },
       "EOF while parsing a list at line 1 column 8"},
      {"second line", "[1,\n 2 3]", [] { json parsed = json::parse("[1,\n 2 3]"); },
       "expected `,` or `]` at line 2 column 4"},
      {"wrong type", "", [] { std::string text = json(3).get<std::string>(); },
       "type must be string, but is number"},
      {"missing key", "", [] { json value = json::object().at("x"); }, "key 'x' not found"},
      {"invalid UTF-8 written", "", [] { std::string text = json("\xFF").dump(); },
       "invalid UTF-8 byte at index 0: 0xFF"},
      {"not the library's", "", [] { throw std::runtime_error("disk full"); }, "disk full"},
  };
  for (const auto& c : cases) {
    try {
      c.fail();
      // A row that throws nothing is recorded as a failure, and the loop goes on to the next row.
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(json_error_text(e, c.text), c.expected) << c.name;
    }
  }
}

TEST(JsonErrorText, SyntaxErrorOnlyForTextThatIsNotJson) {
  EXPECT_EQ(json_syntax_error("{\"a\":1}"), std::nullopt);
  EXPECT_EQ(json_syntax_error(" null "), std::nullopt);
  // The three bytes could still begin null, so the error is a premature end at column 3, not a
  // wrong value.
  EXPECT_EQ(json_syntax_error("nul"), "EOF while parsing a value at line 1 column 3");
}

}  // namespace
