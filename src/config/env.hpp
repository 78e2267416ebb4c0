// Environment overrides of the configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace ormelk::config {

// What apply_env_overrides did: the variable names, in the order checked.
struct EnvOverrides {
  std::vector<std::string> set;      // present with a valid UTF-8 value (the empty one too)
  std::vector<std::string> applied;  // set and used
  std::vector<std::string> ignored;  // set but not used: a DOVRA_SERVER_PORT that is no port
};

// A port number in decimal, 0 to 65535: digits with an optional leading "+"
// ("08080" is 8080); none for anything else (no other base, no sign "-",
// no spaces). The one rule for ports given as text.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Applies, in this order:
//   DOVRA_SERVER_HOST     server.host becomes the value (also the empty text);
//   DOVRA_SERVER_PORT     server.port becomes the value when it is a decimal
//                         number 0..65535 (digits, optional leading "+");
//                         otherwise the configured port stays and the name is
//                         reported in `ignored`;
//   DOVRA_SERVER_API_KEY  a non-empty value becomes the key; the empty value
//                         removes the key;
//   DOVRA_DATA_DIR        data_dir becomes the value.
// A variable that is absent or not valid UTF-8 is neither applied nor listed.
// The environment is read at the call; values are never logged.
EnvOverrides apply_env_overrides(Config& config);

}  // namespace ormelk::config
