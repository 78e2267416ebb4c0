// The API-key check of routes under /api.
#include "api/http/auth.hpp"

#include <gtest/gtest.h>

namespace ormelk::api {
namespace {

// The table fixes which refusal wins. With no key configured nothing is refused, whatever the
// header says. With one, a missing header or a value holding a byte such as 0x01 or 0xC3 gives
// kKeyRequired, even after a correct prefix. Otherwise the value must start with "Bearer " in
// exactly that case, and all that follows is compared, so a second space counts as part of the key
// and fails it.
TEST(ApiKeyAuth, JudgesHeaderValuesAsTheTableSays) {
  const std::optional<std::string> key = std::string("s3cret");
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> header;
    std::optional<std::string_view> refusal;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::string("Basic xyz"), std::nullopt},
      {key, std::string("Bearer s3cret"), std::nullopt},
      {key, std::nullopt, kKeyRequired},
      {key, std::string("Bearer s3cr\xC3\xA9t"), kKeyRequired},
      {key, std::string("Bearer \x01s3cret"), kKeyRequired},
      {key, std::string("Bearer\ts3cret"), kBadAuthFormat},
      {key, std::string(""), kBadAuthFormat},
      {key, std::string("bearer s3cret"), kBadAuthFormat},
      {key, std::string("BEARER s3cret"), kBadAuthFormat},
      {key, std::string("s3cret"), kBadAuthFormat},
      {key, std::string("Bearer"), kBadAuthFormat},
      {key, std::string("Basic s3cret"), kBadAuthFormat},
      {key, std::string("Bearer  s3cret"), kInvalidKey},
      {key, std::string("Bearer s3cret "), kInvalidKey},
      {key, std::string("Bearer s3cre"), kInvalidKey},
      {key, std::string("Bearer "), kInvalidKey},
      {std::string(""), std::string("Bearer "), std::nullopt},
      {std::string(""), std::string("Bearer x"), kInvalidKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    std::optional<std::string_view> header;
    // A missing header must stay nullopt, since it is refused differently from a malformed one.
    // The view borrows the case's string, which outlives the call.
    if (c.header) header = *c.header;
    EXPECT_EQ(api_key_refusal(c.key, header), c.refusal);
  }
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // A text that is only the start of the other is unequal, whichever side is shorter.
  EXPECT_FALSE(constant_time_equal("ab", "abc"));
  EXPECT_FALSE(constant_time_equal("abcd", "abc"));
}

}  // namespace
}  // namespace ormelk::api
