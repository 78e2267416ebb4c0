// Small text helpers shared by the configuration files (UTF-8 checks and
// display forms). Internal to src/config.
#pragma once

#include "base/text.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace ormelk::config::detail {

using base::is_valid_utf8;

// A path as display text (ill-formed bytes replaced by U+FFFD).
inline std::string path_text(const std::filesystem::path& path) { return base::path_to_text(path); }

// `text` as a TOML basic string with its quotes; `text` must be valid UTF-8.
std::string toml_quote(std::string_view text);

// `value` as a TOML float: decimal notation without exponent, the fewest
// digits that read back, ".0" after a whole number; nan without a sign.
std::string toml_float(double value);

}  // namespace ormelk::config::detail
