// SplitRegex: a compiled Oniguruma pattern (UTF-8, the library's default
// syntax) that lists the byte ranges of all its matches. Searching is
// read-only and safe from any number of threads at once.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

struct re_pattern_buffer;

namespace ormelk::embeddings {

class SplitRegex {
 public:
  // Throws std::runtime_error with Oniguruma's message when `pattern` does
  // not compile.
  explicit SplitRegex(std::string_view pattern);
  ~SplitRegex();
  SplitRegex(const SplitRegex&) = delete;
  SplitRegex& operator=(const SplitRegex&) = delete;

  // [begin, end) byte ranges of the successive non-overlapping matches, left
  // to right; after an empty match the search goes on one character later.
  std::vector<std::pair<std::size_t, std::size_t>> matches(std::string_view text) const;

 private:
  re_pattern_buffer* regex_ = nullptr;
};

}  // namespace ormelk::embeddings
