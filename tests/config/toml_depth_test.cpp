// The nesting limit of configuration texts: deep keys, headers, arrays and
// inline tables are refused before the TOML parser sees them; texts at the
// limit, and brackets or dots inside strings and comments, are not.
#include "config/toml_depth.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"
#include "config/decode.hpp"

namespace ormelk::config {
namespace {

using base::ErrorKind;
using base::ServiceError;

// `part` written `n` times with `glue` between.
std::string repeat(const std::string& part, std::size_t n, const std::string& glue = ".") {
  // The glue goes between parts only, so three times "a" gives "a.a.a".
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += glue;
    out += part;
  }
  return out;
}

// The glue is empty here, so two levels of "[" around "1" give "[[1]]".
std::string nested(const std::string& open, const std::string& inner, const std::string& close,
                   std::size_t n) {
  return repeat(open, n, "") + inner + repeat(close, n, "");
}

constexpr std::size_t kDeep = 100'000;
constexpr std::size_t kMax = kMaxTomlDepth;

// One text with its expected outcome. The place is read only for refused texts, so accepted ones
// leave it empty.
struct DepthCase {
  const char* name;
  std::string text;
  bool refused;
  std::string place;  // "line L, column C" of a refusal
};

TEST(TomlDepth, DeepTextsAreRefusedBeforeParsing) {
  // Levels add up along the path, the key x being the first. In the array case brackets start at
  // column 5, and the 127th, at column 131, makes level 128. In the inline-table case the braces
  // are not counted, but each key a is: the 127th stands at column 636. A dotted key is reported
  // at its start, not at the part that crosses the limit. A header's parts count for the keys
  // below it, so 100 and 100 exceed 127.
  const DepthCase cases[] = {
      {"dotted key", repeat("a", kDeep) + " = 1\n", true, "line 1, column 1"},
      {"table header", "[" + repeat("a", kDeep) + "]\n", true, "line 1, column 1"},
      {"array-of-tables header", "[[" + repeat("a", kDeep) + "]]\n", true, "line 1, column 1"},
      {"quoted key parts", repeat("\"a\"", kDeep) + " = 1\n", true, "line 1, column 1"},
      {"key after other lines", "# c\n[server]\nport = 1\n  " + repeat("a", kDeep) + " = 1\n", true,
       "line 4, column 3"},
      {"arrays", "x = " + nested("[", "1", "]", kDeep) + "\n", true, "line 1, column 131"},
      {"inline tables", "x = " + nested("{a = ", "1", "}", kDeep) + "\n", true,
       "line 1, column 636"},
      {"header and key together", "[" + repeat("a", 100) + "]\n" + repeat("b", 100) + " = 1\n",
       true, "line 2, column 1"},
      {"dotted key in an inline table", "x = {" + repeat("a", kMax) + " = 1}\n", true,
       "line 1, column 6"},
      {"dotted key at the limit", repeat("a", kMax) + " = 1\n", false, ""},
      {"header at the limit", "[" + repeat("a", kMax) + "]\n", false, ""},
      {"arrays at the limit", "x = " + nested("[", "1", "]", kMax - 1) + "\n", false, ""},
      {"brackets and dots in strings",
       "a = \"" + repeat("[a", 1000) + "\"\nb = '" + repeat("{.", 1000) + "'\n", false, ""},
      {"multi-line strings",
       "a = \"\"\"\n[" + repeat("a", 1000) + "]\n\\\"\" quoted\n\"\"\"\nb = '''\n" +
           repeat("b", 1000) + " = 1\n'''\n",
       false, ""},
      {"comments", "# " + repeat("a", 1000) + " = 1\n[server] # " + repeat("[", 1000) + "\n", false,
       ""},
      {"ordinary configuration",
       "storage = \"db\"\n[server]\nport = 8080\n[[watch]]\npath = \"~/x\"\n"
       "[scheduler.ranking]\ninterval_hours = 1\nx = [[1, 2], [3]] # note\n"
       "y = {a.b = [1, {c = 2}], d = 1979-05-27 07:32:00}\n",
       false, ""},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted texts also go through the full parser, which shows that they are valid and not
    // merely passed by the depth check.
    if (!c.refused) {
      EXPECT_FALSE(toml_nests_too_deep(c.text));
      EXPECT_NO_THROW(parse_config_text(c.text));
      continue;
    }
    try {
      // Refused texts are given to the public entry point, so the test covers its use of the check
      // as well as the check itself.
      parse_config_text(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const ServiceError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::TomlParse);
      // The whole message is compared, so a different position or limit fails the test.
      EXPECT_EQ(error.message(), "TOML parse error: " + c.place +
                                     "\nkeys, tables and arrays nest deeper than 127 levels");
    }
  }
}

}  // namespace
}  // namespace ormelk::config
