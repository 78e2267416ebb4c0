/*
 * Appends JSON text straight to a string, without building a tree. Openers, keys and values first
 * write a comma if after_value_ is set; openers and keys then clear it, values and closers set it.
 * The writer does not check nesting, so calls must come in JSON order, with a key before each
 * member's value. Strings are copied in runs of plain bytes, broken only for escapes and for
 * ill-formed UTF-8, which is replaced.
 */
#include "base/json_writer.hpp"

#include <charconv>
#include <cstring>

#include "base/text.hpp"

namespace ormelk::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// True when none of the eight bytes of `w` needs a look of its own: all are
// ASCII at or above 0x20 and none is '"' or '\\'. Each test is exact for
// the word as a whole (a borrow only spreads above a byte that matched).
inline bool all_plain(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // A zero byte minus one borrows and sets its high bit. The xor below turns each quote or
  // backslash into such a zero byte.
  const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  const std::uint64_t special =
      (w & kHigh) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'));
  return special == 0;
}

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed multi-byte sequence at p (p < end, *p >= 0x80),
// or 0 when an ill-formed subpart starts there.
inline std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  const auto avail = static_cast<std::size_t>(end - p);
  // Lead bytes C0 and C1 could only start overlong forms, so the range begins at C2.
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && is_continuation(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    // After E0 a lower second byte would be overlong; after ED a higher one would encode a
    // surrogate.
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && is_continuation(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    // After F0 a lower second byte would be overlong; after F4 a higher one would pass U+10FFFF.
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && is_continuation(p[2]) && is_continuation(p[3]) ? 4 : 0;
  }
  return 0;
}

void append_escape(std::string& out, unsigned char c) {
  char pair[2] = {'\\', 0};
  switch (c) {
    case '"':
      pair[1] = '"';
      break;
    case '\\':
      pair[1] = '\\';
      break;
    case '\b':
      pair[1] = 'b';
      break;
    case '\f':
      pair[1] = 'f';
      break;
    case '\n':
      pair[1] = 'n';
      break;
    case '\r':
      pair[1] = 'r';
      break;
    case '\t':
      pair[1] = 't';
      break;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char code[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(code, sizeof code);
      return;
    }
  }
  out.append(pair, sizeof pair);
}

}  // namespace

bool append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const bool valid = append_json_string_part(out, text);
  out.push_back('"');
  return valid;
}

// Writes no quotes, so a string can be put together from several parts. Each part is judged alone:
// a sequence split between two parts counts as ill-formed.
bool append_json_string_part(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const auto* run = p;  // first byte not yet copied
  bool valid = true;
  const auto flush = [&](const unsigned char* upto) {
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upto - run));
  };
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t word = 0;
      // memcpy, because p need not be aligned for a 64-bit read.
      std::memcpy(&word, p, 8);
      if (!all_plain(word)) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      if (const std::size_t length = sequence_length(p, end); length != 0) {
        p += length;
        continue;
      }
      flush(p);
      out.append(kReplacement);
      const std::string_view rest(reinterpret_cast<const char*>(p),
                                  static_cast<std::size_t>(end - p));
      // Dereferenced without a test because sequence_length has just found a fault at p; the two
      // must agree on what is ill-formed. Moving run past the fault keeps its bytes out of the
      // output.
      p += first_utf8_fault(rest)->length;
      run = p;
      valid = false;
    } else if (c < 0x20 || c == '"' || c == '\\') {
      flush(p);
      append_escape(out, c);
      run = ++p;
    } else {
      ++p;
    }
  }
  flush(end);
  return valid;
}

void JsonWriter::separate() {
  if (after_value_) out_.push_back(',');
}

void JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  after_value_ = false;
}

void JsonWriter::end_object() {
  // No separate() here: after `[1` or a last member it would leave a trailing comma.
  out_.push_back('}');
  after_value_ = true;
}

void JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  after_value_ = false;
}

void JsonWriter::end_array() {
  out_.push_back(']');
  after_value_ = true;
}

void JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  after_value_ = false;
}

bool JsonWriter::string(std::string_view text) {
  separate();
  after_value_ = true;
  return append_json_string(out_, text);
}

void JsonWriter::signed_integer(std::int64_t value) {
  separate();
  // The longest 64-bit values take 20 characters, so to_chars cannot run out of room.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
  after_value_ = true;
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  separate();
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
  after_value_ = true;
}

void JsonWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  after_value_ = true;
}

void JsonWriter::null() {
  separate();
  out_.append("null");
  after_value_ = true;
}

// The text is appended unchecked and counts as one value, so it must be exactly one complete JSON
// value.
void JsonWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
  after_value_ = true;
}

void JsonWriter::rewind(Mark mark) {
  // The mark must not lie past the current end, or resize would pad with zero bytes. Restoring the
  // flag matters as well: going back from `[1` to `[` without it would make the next value start
  // with a comma.
  out_.resize(mark.size);
  after_value_ = mark.after_value;
}

}  // namespace ormelk::base
