#pragma once

// A compiled regular expression (Oniguruma, UTF-8, Unicode classes and case
// folding) for unanchored searches. Searching is read-only and safe from any
// number of threads at once.

#include <string_view>

struct re_pattern_buffer;

namespace ormelk::parser {

class Pattern {
 public:
  // Compiles `source`; a pattern that doesn't compile aborts the program, as
  // the parser's patterns are fixed texts.
  explicit Pattern(std::string_view source);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // True when the pattern matches anywhere in `text`.
  bool search(std::string_view text) const;

 private:
  re_pattern_buffer* regex_ = nullptr;
};

}  // namespace ormelk::parser
