#include "base/lowercase.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace ormelk::base {

std::string to_lower_full(std::string_view text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale carries no tailoring (no Turkish dotless i, no
  // Lithuanian dot handling); Final_Sigma is part of the default mapping.
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

}  // namespace ormelk::base
