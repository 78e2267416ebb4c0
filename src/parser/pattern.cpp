/*
 * Wraps an Oniguruma regex: the constructor sets up the library on first use and compiles the
 * pattern, searches then share the compiled form, and the destructor frees it.
 */
#include "parser/pattern.hpp"

#include <oniguruma.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ormelk::parser {
namespace {

void initialize_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

const UChar* bytes(std::string_view text) {
  // A default string_view has a null data pointer; the empty literal gives Oniguruma a valid
  // address instead.
  return reinterpret_cast<const UChar*>(text.empty() ? "" : text.data());
}

}  // namespace

Pattern::Pattern(std::string_view source) {
  initialize_oniguruma();
  OnigErrorInfo info;
  const int rc = onig_new(&regex_, bytes(source), bytes(source) + source.size(), ONIG_OPTION_NONE,
                          ONIG_ENCODING_UTF8, ONIG_SYNTAX_ONIGURUMA, &info);
  if (rc != ONIG_NORMAL) {
    UChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(text, rc, &info);
    std::fprintf(stderr, "fatal: regular expression does not compile: %s\n",
                 reinterpret_cast<const char*>(text));
    std::abort();
  }
}

Pattern::~Pattern() { onig_free(regex_); }

bool Pattern::search(std::string_view text) const {
  const UChar* start = bytes(text);
  const UChar* end = start + text.size();
  // The result is the match's byte position, so 0 is a match too, while no match is negative. No
  // region is passed because captures are not needed.
  return onig_search(regex_, start, end, start, end, nullptr, ONIG_OPTION_NONE) >= 0;
}

}  // namespace ormelk::parser
