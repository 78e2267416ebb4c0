/*
 * Brings requested tags into one comparable form and checks a memory's stored tags against them.
 * split_tag_filter trims and lower-cases the wanted tags through normalize_tag;
 * memory_matches_tags lower-cases the stored ones itself and expects its wanted list already
 * normalised.
 */
#include "search/tag_filter.hpp"

#include <algorithm>

#include "base/lowercase.hpp"
#include "base/text.hpp"
#include "search/match_text.hpp"
#include "search/memory_record.hpp"

namespace ormelk::search {
namespace {

// Length of the Unicode White_Space character that starts at `pos`, or 0.
std::size_t blank_at(std::string_view text, std::size_t pos) {
  const base::Utf8Sequence seq = base::utf8_sequence_at(text, pos);
  return seq.length != 0 && is_unicode_white_space(seq.code_point) ? seq.length : 0;
}

// Length of the Unicode White_Space character that ends at `end`, or 0.
std::size_t blank_before(std::string_view text, std::size_t end) {
  // UTF-8 is read forwards, so this tries starts 1 to 4 bytes back and takes the first whose
  // sequence ends exactly at `end`. For U+00A0 (C2 A0) the lone A0 is no sequence, and two bytes
  // back gives length 2.
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    const base::Utf8Sequence seq = base::utf8_sequence_at(text, end - length);
    if (seq.length == length) return is_unicode_white_space(seq.code_point) ? length : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = blank_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = blank_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string normalize_tag(std::string_view tag) {
  return base::to_lower_full(trim_white_space(tag));
}

std::vector<std::string> split_tag_filter(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    // After the last comma the count is npos minus `start`, which substr cuts to the rest; "a,,B "
    // gives "a" and "b".
    const std::string_view piece = value.substr(start, comma - start);
    std::string tag = normalize_tag(piece);
    if (!tag.empty()) out.push_back(std::move(tag));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool memory_matches_tags(std::string_view stored_tags, const std::vector<std::string>& wanted) {
  if (wanted.empty()) return true;
  std::vector<std::string> have = parse_memory_tags(stored_tags);
  if (have.empty()) return false;
  for (std::string& tag : have) tag = base::to_lower_full(tag);
  // Each wanted tag must be found: "rust" and "db" together fail on a memory tagged just "Rust".
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& tag) {
    return std::find(have.begin(), have.end(), tag) != have.end();
  });
}

}  // namespace ormelk::search
