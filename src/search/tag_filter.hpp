// Tag texts as clients name them: normalised for comparison, split from a
// comma-separated filter, and matched against a memory's stored tags.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ormelk::search {

// `text` without leading and trailing Unicode White_Space. Views `text`.
std::string_view trim_white_space(std::string_view text);

// A tag trimmed and lower-cased by the full Unicode mapping (final sigma
// included); empty when nothing but white space.
std::string normalize_tag(std::string_view tag);

// The pieces of a comma-separated tag list, each normalised, empty pieces
// dropped, in order.
std::vector<std::string> split_tag_filter(std::string_view value);

// Whether the stored tags text (see parse_memory_tags) carries every tag of
// `wanted`, each equal byte for byte to one of its lower-cased (untrimmed)
// tags. True for an empty `wanted`.
bool memory_matches_tags(std::string_view stored_tags, const std::vector<std::string>& wanted);

}  // namespace ormelk::search
