/*
 * Scans JSON text once, without parsing it, to tell whether brackets outside strings nest deeper
 * than kMaxJsonDepth.
 */
#include "base/json_depth.hpp"

namespace ormelk::base {

bool json_nests_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Depth equal to the limit still passes; unmatched closing brackets are ignored, so depth
      // cannot wrap below zero.
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace ormelk::base
