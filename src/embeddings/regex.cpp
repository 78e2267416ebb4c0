/*
 * Compiles a pattern once and then searches a text repeatedly, moving the start past each match.
 * The library is initialised on first use, and the match positions live in a region local to the
 * call, not in the object.
 */
#include "embeddings/regex.hpp"

#include <oniguruma.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace ormelk::embeddings {
namespace {

void init_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// A stray continuation byte or an invalid lead byte counts as 1, so the step after an empty match
// always moves forward.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

}  // namespace

SplitRegex::SplitRegex(std::string_view pattern) {
  init_oniguruma();
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&regex_, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, rc, &info);
    regex_ = nullptr;
    throw std::runtime_error(std::string(reinterpret_cast<const char*>(message)));
  }
}

SplitRegex::~SplitRegex() {
  if (regex_ != nullptr) onig_free(regex_);
}

std::vector<std::pair<std::size_t, std::size_t>> SplitRegex::matches(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(
      onig_region_new(), [](OnigRegion* r) { onig_region_free(r, 1); });
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const OnigUChar* end = str + text.size();
  std::size_t start = 0;
  // The end itself is a valid start, so an empty match there, or in an empty text, is still found.
  while (start <= text.size()) {
    // The whole text is passed with a separate start, so look-behind and anchors still see what
    // precedes it.
    int at = onig_search(regex_, str, end, str + start, end, region.get(), ONIG_OPTION_NONE);
    if (at < 0) break;
    auto match_begin = static_cast<std::size_t>(region->beg[0]);
    auto match_end = static_cast<std::size_t>(region->end[0]);
    found.emplace_back(match_begin, match_end);
    if (match_end > match_begin) {
      start = match_end;
    } else if (match_end < text.size()) {
      // Steps over one whole character, 3 bytes for the lead byte 0xE2; restarting at the same
      // place would find the same empty match again.
      start = match_end + utf8_length(static_cast<unsigned char>(text[match_end]));
    } else {
      break;
    }
  }
  return found;
}

}  // namespace ormelk::embeddings
