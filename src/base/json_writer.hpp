// JsonWriter: compact JSON text appended straight to a std::string, for the
// bodies that are too large to build as a value tree first.
//
// The output is byte for byte what the service's JSON values print
// (nlohmann's dump(-1) with invalid UTF-8 replaced): no spaces; in strings
// only '"', '\\' and the bytes below 0x20 are escaped (\b \f \n \r \t, the
// others as \u00xx in lower-case hex); UTF-8 passes through; every maximal
// ill-formed subpart of a string becomes one U+FFFD. The writer does not
// order keys: a caller writing a generic object writes its keys in
// ascending byte order, as the value trees do.
//
// The writer keeps only the comma state, not the nesting: the caller pairs
// begin/end and gives every member a key. Never throws except for
// std::bad_alloc.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace ormelk::base {

class JsonWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // A member's key and its ':'; the next call writes its value.
  void key(std::string_view name);

  // A string value. False when `text` is not valid UTF-8; its faults were
  // written as U+FFFD all the same.
  bool string(std::string_view text);
  template <std::integral T>
  requires(!std::same_as<T, bool>) void integer(T value) {
    if constexpr (std::is_signed_v<T>) {
      signed_integer(static_cast<std::int64_t>(value));
    } else {
      unsigned_integer(static_cast<std::uint64_t>(value));
    }
  }
  void boolean(bool value);
  void null();
  // A value that is already JSON text, copied as it is.
  void raw(std::string_view json);

  // A point to come back to: rewind(mark()) drops everything written since,
  // as if it had never been (a list leaves out an element that failed).
  struct Mark {
    std::size_t size = 0;
    bool after_value = false;
  };
  Mark mark() const { return Mark{out_.size(), after_value_}; }
  void rewind(Mark mark);

 private:
  void signed_integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void separate();

  std::string& out_;
  bool after_value_ = false;  // the next value or key needs a comma before it
};

// Appends `text` as a JSON string (quotes included) the way JsonWriter
// writes it. False when `text` is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view text);
// The same without the quotes: a part of a string written in parts, each
// part ending on a character boundary.
bool append_json_string_part(std::string& out, std::string_view text);

}  // namespace ormelk::base
