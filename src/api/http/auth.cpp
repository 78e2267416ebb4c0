/*
 * Compares a request's bearer token with the configured key, checking the header's bytes first,
 * then the scheme, then the token.
 */
#include "api/http/auth.hpp"

namespace ormelk::api {

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Walk the full length of `b` whatever `a` holds.
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  // Differences are only gathered, with no early exit that would tell where the first one is.
  for (std::size_t i = 0; i < b.size(); ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    diff = diff | (x ^ static_cast<unsigned char>(b[i]));
  }
  return diff == 0;
}

std::optional<std::string_view> api_key_refusal(const std::optional<std::string>& configured_key,
                                                std::optional<std::string_view> authorization) {
  if (!configured_key) return std::nullopt;
  if (!authorization) return kKeyRequired;
  for (char c : *authorization) {
    auto byte = static_cast<unsigned char>(c);
    // Bytes other than tab and 0x20 to 0x7E make the header count as missing.
    if (byte != 0x09 && (byte < 0x20 || byte > 0x7E)) return kKeyRequired;
  }
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme is case-sensitive: "bearer x" gets kBadAuthFormat.
  if (authorization->size() < kScheme.size() || authorization->substr(0, 7) != kScheme) {
    return kBadAuthFormat;
  }
  std::string_view token = authorization->substr(kScheme.size());
  if (!constant_time_equal(token, *configured_key)) return kInvalidKey;
  return std::nullopt;
}

}  // namespace ormelk::api
