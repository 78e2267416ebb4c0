// The API-key check in front of every route under /api.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ormelk::api {

inline constexpr std::string_view kKeyRequired =
    "API key required. Set Authorization: Bearer <api_key>";
inline constexpr std::string_view kBadAuthFormat =
    "Invalid Authorization header format. Expected: Bearer <api_key>";
inline constexpr std::string_view kInvalidKey = "Invalid API key";

// Judges one request: `authorization` is the first value of its
// "authorization" header, if any. Gives nothing when the request may pass
// (no key configured, or the bearer token equals the key), otherwise the
// refusal text for the 401 answer. The token is compared in constant time.
std::optional<std::string_view> api_key_refusal(const std::optional<std::string>& configured_key,
                                                std::optional<std::string_view> authorization);

// Byte-wise equality whose running time depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace ormelk::api
