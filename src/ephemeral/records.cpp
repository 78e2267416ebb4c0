#include "ephemeral/records.hpp"

#include <algorithm>
#include <limits>

namespace ormelk::ephemeral {

EphemeralMessage clone_parsed_message(const model::ParsedMessage& message) {
  EphemeralMessage out;
  static_cast<model::MessageRecord&>(out) = message;
  out.search_content.reset();
  // Line indexes come from a list held in memory, so they fit; saturate anyway
  // rather than wrap into a negative sequence number.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  out.sequence_num = static_cast<std::int64_t>(std::min(message.line_index, kMax));
  return out;
}

}  // namespace ormelk::ephemeral
