#include "ephemeral/records.hpp"

#include <algorithm>
#include <limits>

namespace ormelk::ephemeral {

EphemeralMessage clone_parsed_message(const model::ParsedMessage& message) {
  EphemeralMessage out;
  // Every member but the search text, which may be hundreds of MB.
  out.role = message.role;
  out.content_preview = message.content_preview;
  out.has_code = message.has_code;
  out.has_error = message.has_error;
  out.has_file_changes = message.has_file_changes;
  out.tool_name = message.tool_name;
  out.tool_type = message.tool_type;
  out.tool_summary = message.tool_summary;
  out.byte_offset = message.byte_offset;
  out.byte_length = message.byte_length;
  out.input_tokens = message.input_tokens;
  out.output_tokens = message.output_tokens;
  out.cache_read_tokens = message.cache_read_tokens;
  out.cache_creation_tokens = message.cache_creation_tokens;
  out.model = message.model;
  out.timestamp = message.timestamp;
  // Line indexes come from a list held in memory, so they fit; saturate anyway
  // rather than wrap into a negative sequence number.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  out.sequence_num = static_cast<std::int64_t>(std::min(message.line_index, kMax));
  return out;
}

void MessageTail::add(std::size_t n, const std::function<EphemeralMessage(std::size_t)>& make) {
  count_ += n;
  if (cap_ == 0) return;
  std::size_t i = 0;
  if (n >= cap_) {
    // These n replace everything kept so far.
    i = n - static_cast<std::size_t>(cap_);
    ring_.clear();
    next_ = 0;
  }
  for (; i < n; ++i) {
    if (ring_.size() < cap_) {
      ring_.push_back(make(i));
    } else {
      ring_[next_] = make(i);
      next_ = (next_ + 1) % ring_.size();
    }
  }
}

std::vector<EphemeralMessage> MessageTail::take() {
  std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(next_), ring_.end());
  next_ = 0;
  std::vector<EphemeralMessage> out = std::move(ring_);
  ring_.clear();
  return out;
}

}  // namespace ormelk::ephemeral
