#include "config/toml_depth.hpp"

namespace ormelk::config {
namespace {

// Walks the text once. Every step returns false where the text stops being
// TOML it understands or where the limit is passed (excess_ is then set);
// the top level then goes on at the next line.
class DepthScan {
 public:
  explicit DepthScan(std::string_view text) : text_(text) {}

  std::optional<TomlDepthExcess> run() {
    while (!at_end() && !excess_) {
      skip_blank();
      if (at_end()) break;
      const char c = peek();
      if (c == '\n' || c == '\r' || c == '#') {
        skip_line();
        continue;
      }
      if (c == '[') {
        header();
      } else {
        key_value(table_depth_);
      }
      // The rest of the line where the item ended: a comment, the line end,
      // or what the parser will refuse.
      skip_line();
    }
    return excess_;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      line_start_ = pos_ + 1;
    }
    ++pos_;
  }
  bool starts(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

  void skip_blank() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) advance();
  }
  void skip_line() {
    while (!at_end() && peek() != '\n') advance();
    if (!at_end()) advance();
  }
  // White space, line ends and comments, as between the values of an array.
  void skip_space_and_comments() {
    for (;;) {
      skip_blank();
      if (at_end()) return;
      if (peek() == '#') {
        while (!at_end() && peek() != '\n') advance();
      } else if (peek() == '\n' || peek() == '\r') {
        advance();
      } else {
        return;
      }
    }
  }

  // False, noting the place, when `depth` is past the limit; `at` is the
  // byte offset of what goes too deep, on the current line.
  bool deeper(std::size_t depth, std::size_t at) {
    if (depth <= kMaxTomlDepth) return true;
    excess_ = TomlDepthExcess{line_, static_cast<std::uint32_t>(at - line_start_ + 1)};
    return false;
  }

  // A string at the cursor, quotes included; `quote` is '"' or '\''.
  bool string(char quote) {
    const std::string_view triple = quote == '"' ? "\"\"\"" : "'''";
    const bool escapes = quote == '"';
    if (starts(triple)) {
      for (int i = 0; i < 3; ++i) advance();
      while (!at_end()) {
        if (escapes && peek() == '\\') {
          advance();
          if (!at_end()) advance();
        } else if (starts(triple)) {
          for (int i = 0; i < 3; ++i) advance();
          // Up to two quotes right after the closing ones belong to the text.
          for (int i = 0; i < 2 && peek() == quote; ++i) advance();
          return true;
        } else {
          advance();
        }
      }
      return false;
    }
    advance();
    while (!at_end() && peek() != '\n') {
      if (escapes && peek() == '\\') {
        advance();
        if (!at_end() && peek() != '\n') advance();
      } else if (peek() == quote) {
        advance();
        return true;
      } else {
        advance();
      }
    }
    return false;
  }

  static bool ends_bare_key(char c) {
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case '.':
      case '=':
      case '[':
      case ']':
      case '{':
      case '}':
      case ',':
      case '#':
      case '"':
      case '\'':
        return true;
      default:
        return false;
    }
  }

  // A dotted key; `parts` gets the number of its parts. Stops with the
  // cursor on what follows the key and its white space.
  bool key(std::size_t& parts) {
    parts = 0;
    for (;;) {
      skip_blank();
      if (at_end()) return false;
      const char c = peek();
      if (c == '"' || c == '\'') {
        if (!string(c)) return false;
      } else {
        const std::size_t start = pos_;
        while (!at_end() && !ends_bare_key(peek())) advance();
        if (pos_ == start) return false;
      }
      ++parts;
      skip_blank();
      if (at_end() || peek() != '.') return true;
      advance();
    }
  }

  // "[a.b]" or "[[a.b]]": the tables its parts open set the level of the
  // keys under it.
  bool header() {
    const std::size_t at = pos_;
    advance();
    const bool array = peek() == '[';
    if (array) advance();
    std::size_t parts = 0;
    if (!key(parts)) return false;
    const std::size_t depth = parts + (array ? 1 : 0);
    if (!deeper(depth, at)) return false;
    if (peek() != ']') return false;
    advance();
    if (array) {
      if (peek() != ']') return false;
      advance();
    }
    table_depth_ = depth;
    return true;
  }

  // "key = value" whose key starts at level `depth`.
  bool key_value(std::size_t depth) {
    skip_blank();
    const std::size_t at = pos_;
    std::size_t parts = 0;
    if (!key(parts)) return false;
    if (!deeper(depth + parts, at)) return false;
    if (at_end() || peek() != '=') return false;
    advance();
    skip_blank();
    return value(depth + parts);
  }

  // The value of a key at level `depth`.
  bool value(std::size_t depth) {
    if (at_end()) return false;
    const char c = peek();
    if (c == '"' || c == '\'') return string(c);
    if (c == '[') return array(depth + 1);
    if (c == '{') return inline_table(depth);
    const std::size_t start = pos_;
    while (!at_end()) {
      const char d = peek();
      if (d == ',' || d == ']' || d == '}' || d == '\n' || d == '\r' || d == '#') break;
      // A date and time may hold a blank, so blanks do not end a value.
      advance();
    }
    return pos_ != start;
  }

  // An array whose elements sit at level `depth`.
  bool array(std::size_t depth) {
    if (!deeper(depth, pos_)) return false;
    advance();
    for (;;) {
      skip_space_and_comments();
      if (at_end()) return false;
      if (peek() == ']') {
        advance();
        return true;
      }
      if (!value(depth)) return false;
      skip_space_and_comments();
      if (at_end()) return false;
      if (peek() == ',') {
        advance();
      } else if (peek() != ']') {
        return false;
      }
    }
  }

  // An inline table whose keys start at level `depth`.
  bool inline_table(std::size_t depth) {
    advance();
    for (;;) {
      skip_blank();
      if (at_end()) return false;
      if (peek() == '}') {
        advance();
        return true;
      }
      if (!key_value(depth)) return false;
      skip_blank();
      if (at_end()) return false;
      if (peek() == ',') {
        advance();
      } else if (peek() != '}') {
        return false;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t table_depth_ = 0;
  std::optional<TomlDepthExcess> excess_;
};

}  // namespace

std::optional<TomlDepthExcess> toml_nests_too_deep(std::string_view text) {
  return DepthScan(text).run();
}

}  // namespace ormelk::config
