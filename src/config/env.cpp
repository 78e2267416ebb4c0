/*
 * Lets four environment variables replace values of a configuration already in memory, and reports
 * which were present, used or turned down. Each variable is handled on its own, so a bad port does
 * not stop the later ones.
 */
#include "config/env.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "config/text.hpp"

namespace ormelk::config {
namespace {

std::optional<std::string> read_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // Treated as absent, so the caller does not list the name either.
  if (!detail::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Only one sign is dropped: "++80" fails at the second, and "+" alone ends up empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value never exceeds 655359 and cannot wrap, however long the
    // text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

EnvOverrides apply_env_overrides(Config& config) {
  EnvOverrides result;
  auto applied = [&](const char* name) {
    result.set.emplace_back(name);
    result.applied.emplace_back(name);
  };
  if (auto host = read_variable("DOVRA_SERVER_HOST")) {
    config.server.host = std::move(*host);
    applied("DOVRA_SERVER_HOST");
  }
  if (auto port = read_variable("DOVRA_SERVER_PORT")) {
    if (auto number = parse_port(*port)) {
      config.server.port = *number;
      applied("DOVRA_SERVER_PORT");
    } else {
      // Listed as set too, so that set holds both the applied and the ignored names.
      result.set.emplace_back("DOVRA_SERVER_PORT");
      result.ignored.emplace_back("DOVRA_SERVER_PORT");
    }
  }
  if (auto key = read_variable("DOVRA_SERVER_API_KEY")) {
    if (key->empty()) {
      config.server.api_key.reset();
    } else {
      config.server.api_key = std::move(*key);
    }
    applied("DOVRA_SERVER_API_KEY");
  }
  if (auto dir = read_variable("DOVRA_DATA_DIR")) {
    config.data_dir = std::move(*dir);
    applied("DOVRA_DATA_DIR");
  }
  return result;
}

}  // namespace ormelk::config
