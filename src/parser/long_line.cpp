/*
 * Shortens a JSON line by swapping each long string value for a numbered placeholder, and later
 * undoes the swap in the value read from it. The first step scans the line once, decodes each long
 * literal itself and collects the results in order. The second walks the value and uses the number
 * in each placeholder as an index into that same list, so the list must stay unchanged in between.
 */
#include "parser/long_line.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <random>
#include <utility>

#include "base/text.hpp"

namespace ormelk::parser {
namespace {

// The placeholder of string i: NUL, "ormelk-", a random number drawn once
// per process (so no transcript can hold it), "-" and i; in its JSON form
// and as read.
const std::string& mark_nonce() {
  // Both forms of the placeholder are built from this one value; if it differed between calls,
  // put_back would not recognize what take_long_strings wrote.
  static const std::string nonce = [] {
    std::random_device device;
    std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    return "ormelk-" + std::to_string(value) + "-";
  }();
  return nonce;
}
// JSON forbids a raw NUL inside a string, so the skeleton carries it as an escape, which the
// reader turns into the single byte mark_text begins with. The opening quote is included here; the
// closing one follows the index.
std::string mark_json() { return "\"\\u0000" + mark_nonce(); }
std::string mark_text() { return std::string(1, '\0') + mark_nonce(); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bounds test comes first, so a cut-off escape gives false; after false, `out` may hold a
// partial value.
bool read_hex4(std::string_view text, std::size_t at, char32_t& out) {
  if (at + 4 > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int d = hex_digit(text[at + i]);
    if (d < 0) return false;
    out = (out << 4) | static_cast<char32_t>(d);
  }
  return true;
}

// Each branch puts the high bits in the lead byte and six bits in each following one: U+20AC
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes the body of a JSON string literal (between its quotes) the way the
// JSON reader does; none when the reader would refuse it.
std::optional<std::string> decode_string(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    switch (body[i]) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        char32_t cp = 0;
        if (!read_hex4(body, i + 1, cp)) return std::nullopt;
        // Leaves i on the last hex digit, as the loop's own increment steps past it.
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          char32_t low = 0;
          if (i + 2 >= body.size() || body[i + 1] != '\\' || body[i + 2] != 'u' ||
              !read_hex4(body, i + 3, low) || low < 0xDC00 || low > 0xDFFF) {
            return std::nullopt;
          }
          i += 6;
          // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. Surrogates without a
          // partner are refused, so append_utf8 never gets one.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::nullopt;
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // Escapes append only well-formed UTF-8, so ill-formed bytes found here were copied unescaped
  // from the line.
  if (!base::is_valid_utf8(out)) out = base::to_utf8_lossy(out);
  return out;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void put_back(nlohmann::json& value, std::vector<std::string>& strings) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    static const std::string mark = mark_text();
    if (!text.starts_with(mark)) return;
    std::size_t index = 0;
    const char* first = text.data() + mark.size();
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, index);
    // Only a mark followed by nothing but a number within the list counts as a placeholder; other
    // text stays as it was read.
    if (error != std::errc() || end != last || index >= strings.size()) return;
    value = std::move(strings[index]);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    strings[index].clear();
    return;
  }
  if (value.is_object() || value.is_array()) {
    // For an object this visits the member values, not the keys, which matches take_long_strings
    // leaving keys in place.
    for (auto& member : value) put_back(member, strings);
  }
}

}  // namespace

std::optional<TakenLine> take_long_strings(std::string_view line) {
  static const std::string mark = mark_json();
  TakenLine out;
  std::size_t copied = 0;  // line bytes already in the skeleton
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '"') {
      ++i;
      continue;
    }
    // A string literal: find its closing quote.
    std::size_t end = i + 1;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    // A backslash as the last byte moves `end` one past the size, hence >= and not ==.
    if (end >= line.size()) break;  // unterminated: the reader refuses the line
    const std::size_t literal = end + 1 - i;
    std::size_t next = end + 1;
    while (next < line.size() && is_json_space(line[next])) ++next;
    const bool is_key = next < line.size() && line[next] == ':';
    // The length counts both quotes and the escapes as written, not the decoded text.
    if (literal >= kLongString && !is_key) {
      std::optional<std::string> decoded = decode_string(line.substr(i + 1, literal - 2));
      if (!decoded) return std::nullopt;
      out.skeleton.append(line.substr(copied, i - copied));
      out.skeleton.append(mark);
      out.skeleton.append(std::to_string(out.strings.size()));
      out.skeleton.push_back('"');
      copied = end + 1;
      out.strings.push_back(std::move(*decoded));
    }
    i = end + 1;
  }
  if (out.strings.empty()) return std::nullopt;
  // Also carries over an unterminated literal, so the reader still meets it and refuses the
  // skeleton.
  out.skeleton.append(line.substr(copied));
  return out;
}

void put_back_long_strings(nlohmann::json& value, std::vector<std::string>& strings) {
  put_back(value, strings);
}

}  // namespace ormelk::parser
