/*
 * Reads a JSON text in two passes. Parser turns the whole text into a tree of Nodes that record
 * where they end, then Binder walks the tree beside a TypeSpec and builds the nlohmann value.
 * Either pass stops at its first problem by throwing Failure, which read_json_value turns into a
 * JsonRefusal. Because parsing finishes first, a syntax error late in the text is reported ahead
 * of a type mismatch near its start.
 */
#include "base/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include "base/json_depth.hpp"
#include "base/text.hpp"

namespace ormelk::base {
namespace {

// One parsed value with the byte offset just past it.
struct Node {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  // A number stays as written, because the checks in Binder depend on its spelling: 1 and 1.0 are
  // treated differently for integer types.
  std::string text;  // string value, or the number's token
  std::vector<Node> items;
  // Only declared here, since a Member holds a Node by value and Node is still incomplete at this
  // point.
  struct Member;
  std::vector<Member> members;
  std::size_t end = 0;
};

struct Node::Member {
  std::string key;
  // Offset just past the key's closing quote; a duplicate-field refusal points here.
  std::size_t key_end = 0;
  Node value;
};

// Thrown inside this file only. It does not derive from std::exception, so a handler has to name
// this type, as read_json_value does.
struct Failure {
  JsonRefusal::Class klass;
  std::string message;
};

// Line/column of an offset: at an offending byte the column counts it; at
// the end of the text it counts the bytes consumed on the last line.
std::string position(std::string_view text, std::size_t offset, bool at_byte) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = offset - line_start + (at_byte ? 1 : 0);
  return fmt::format(" at line {} column {}", line, column);
}

// Recursive descent with one cursor, pos_. Each parse function starts with pos_ on the first byte
// of its construct and leaves it just past the last one, or throws. An instance reads one
// document, since pos_ is not reset.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Node parse_document() {
    skip_ws();
    if (pos_ >= text_.size()) fail_eof("EOF while parsing a value");
    Node node = parse_value(0);
    skip_ws();
    // Exactly one value is allowed; after it only whitespace may follow.
    if (pos_ < text_.size()) fail_at("trailing characters");
    return node;
  }

 private:
  [[noreturn]] void fail_at(std::string_view what) {
    bool at_byte = pos_ < text_.size();
    throw Failure{JsonRefusal::Class::Syntax, std::string(what) + position(text_, pos_, at_byte)};
  }
  [[noreturn]] void fail_eof(std::string_view what) {
    pos_ = text_.size();
    fail_at(what);
  }

  void skip_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Returns true or throws, which is why parse_value ignores the result.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    // Point at the first byte that differs (or the end).
    std::size_t i = 0;
    while (pos_ + i < text_.size() && i < word.size() && text_[pos_ + i] == word[i]) ++i;
    // "nulx" matches three bytes, so the refusal names column 4; "nul" runs out and is reported as
    // EOF at column 3.
    pos_ += i;
    if (pos_ >= text_.size()) fail_eof("EOF while parsing a value");
    fail_at("expected ident");
  }

  // `depth` counts the arrays and objects around the value.
  Node parse_value(std::size_t depth) {
    Node node;
    // Callers must have skipped whitespace and made sure that a byte is left.
    char c = text_[pos_];
    // A bracket at depth 126 opens level 127 and passes; one at depth 127 is refused before
    // recursing. The limit also bounds to_json and the destruction of the tree, which recurse as
    // deep as the tree goes.
    if ((c == '[' || c == '{') && depth + 1 > kMaxJsonDepth) fail_at("recursion limit exceeded");
    switch (c) {
      case 'n':
        literal("null");
        node.type = Node::Type::Null;
        break;
      case 't':
        literal("true");
        node.type = Node::Type::Bool;
        node.boolean = true;
        break;
      case 'f':
        literal("false");
        node.type = Node::Type::Bool;
        break;
      case '"':
        node.type = Node::Type::String;
        node.text = parse_string();
        break;
      case '[':
        parse_array(node, depth);
        break;
      case '{':
        parse_object(node, depth);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          node.type = Node::Type::Number;
          node.text = parse_number();
        } else {
          fail_at("expected value");
        }
    }
    // Taken before the caller skips whitespace, so a data refusal points at the value's last byte.
    node.end = pos_;
    return node;
  }

  // Checks only the JSON grammar and returns the token unchanged. Range and integer checks wait
  // for Binder, which knows the declared type.
  std::string parse_number() {
    std::size_t start = pos_;
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (text_[pos_] == '-') {
      ++pos_;
      if (pos_ >= text_.size()) fail_eof("EOF while parsing a value");
    }
    if (!digit()) fail_at("invalid number");
    if (text_[pos_] == '0') {
      ++pos_;
      // A leading zero must stand alone: "01" is refused at column 2, while "0", "0.5" and "-0"
      // pass.
      if (digit()) fail_at("invalid number");
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      // digit() is false both at the end and at a wrong byte, so the end is tested first: "1." is
      // an EOF refusal, "1.x" an invalid number.
      if (pos_ >= text_.size()) fail_eof("EOF while parsing a value");
      if (!digit()) fail_at("invalid number");
      while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ >= text_.size()) fail_eof("EOF while parsing a value");
      if (!digit()) fail_at("invalid number");
      while (digit()) ++pos_;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  // Reads exactly four hex digits of either case and leaves pos_ after them, so the result is at
  // most 0xFFFF.
  unsigned hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) fail_eof("EOF while parsing a string");
      char c = text_[pos_];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        fail_at("invalid escape");
      }
      value = value * 16 + d;
      ++pos_;
    }
    return value;
  }

  // Encodes one code point in one to four bytes; 0x20AC becomes E2 82 AC. The caller must have
  // ruled out surrogates, which the three-byte branch would encode as ill-formed UTF-8.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads a string value or a key and returns it decoded, without its quotes.
  std::string parse_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) fail_eof("EOF while parsing a string");
      // Unsigned, because a negative char from a byte at or above 0x80 would pass for a control
      // character in the test below.
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail_at("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= text_.size()) fail_eof("EOF while parsing a string");
        char e = text_[pos_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            unsigned cp = hex4();
            if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (text_.substr(pos_, 2) != "\\u") fail_at("unexpected end of hex escape");
              pos_ += 2;
              unsigned low = hex4();
              if (low < 0xDC00 || low > 0xDFFF) fail_at("lone leading surrogate in hex escape");
              // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            // Steps back onto the escape letter, which was already consumed, so that the position
            // names it.
            --pos_;
            fail_at("invalid escape");
        }
        continue;
      }
      // A length of 0 is refused as ill-formed; it would also leave pos_ where it is and the loop
      // would never end. Otherwise the whole sequence is copied at once.
      std::size_t n = utf8_sequence_at(text_, pos_).length;
      if (n == 0) fail_at("invalid unicode code point");
      out.append(text_.substr(pos_, n));
      pos_ += n;
    }
  }

  void parse_array(Node& node, std::size_t depth) {
    node.type = Node::Type::Array;
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) fail_eof("EOF while parsing a list");
    // The empty array is settled here, because the loop below demands a value at each turn.
    if (text_[pos_] == ']') {
      ++pos_;
      return;
    }
    while (true) {
      skip_ws();
      if (pos_ >= text_.size()) fail_eof("EOF while parsing a list");
      node.items.push_back(parse_value(depth + 1));
      skip_ws();
      if (pos_ >= text_.size()) fail_eof("EOF while parsing a list");
      char c = text_[pos_];
      if (c == ']') {
        ++pos_;
        return;
      }
      if (c != ',') fail_at("expected `,` or `]`");
      ++pos_;
      skip_ws();
      // Without this test "[1,]" would reach parse_value and be refused with "expected value"
      // instead. If the text ends after the comma, the check at the top of the loop reports it.
      if (pos_ < text_.size() && text_[pos_] == ']') fail_at("trailing comma");
    }
  }

  void parse_object(Node& node, std::size_t depth) {
    node.type = Node::Type::Object;
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) fail_eof("EOF while parsing an object");
    if (text_[pos_] == '}') {
      ++pos_;
      return;
    }
    while (true) {
      skip_ws();
      if (pos_ >= text_.size()) fail_eof("EOF while parsing an object");
      if (text_[pos_] != '"') fail_at("key must be a string");
      Node::Member member;
      member.key = parse_string();
      member.key_end = pos_;
      skip_ws();
      if (pos_ >= text_.size()) fail_eof("EOF while parsing an object");
      if (text_[pos_] != ':') fail_at("expected `:`");
      ++pos_;
      skip_ws();
      if (pos_ >= text_.size()) fail_eof("EOF while parsing a value");
      member.value = parse_value(depth + 1);
      // Members keep their text order and repeated keys are all stored. Binder decides about them:
      // a record refuses a repeated known key, an Any value keeps the last one.
      node.members.push_back(std::move(member));
      skip_ws();
      if (pos_ >= text_.size()) fail_eof("EOF while parsing an object");
      char c = text_[pos_];
      if (c == '}') {
        ++pos_;
        return;
      }
      if (c != ',') fail_at("expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (pos_ < text_.size() && text_[pos_] == '}') fail_at("trailing comma");
    }
  }

  std::string_view text_;
  // Offset of the next unread byte.
  std::size_t pos_ = 0;
};

// Checks a parsed tree against the declared types.
class Binder {
 public:
  explicit Binder(std::string_view text) : text_(text) {}

  // Dispatches on the declared kind, not on what the text holds, and recurses through records and
  // lists. Kind::Record needs type.record set and Kind::List needs type.element.
  nlohmann::json bind(const TypeSpec& type, const Node& node) {
    switch (type.kind) {
      case TypeSpec::Kind::Text:
        if (node.type != Node::Type::String) invalid_type(node, "a string");
        return node.text;
      case TypeSpec::Kind::Bool:
        if (node.type != Node::Type::Bool) invalid_type(node, "a boolean");
        return node.boolean;
      case TypeSpec::Kind::I64:
        return bind_signed(node);
      case TypeSpec::Kind::U64:
        return bind_unsigned(node, std::numeric_limits<std::uint64_t>::max(), "u64");
      case TypeSpec::Kind::U32:
        return bind_unsigned(node, std::numeric_limits<std::uint32_t>::max(), "u32");
      case TypeSpec::Kind::F64:
        return bind_float(node);
      case TypeSpec::Kind::Any:
        return to_json(node);
      case TypeSpec::Kind::Record:
        return bind_record(*type.record, node);
      case TypeSpec::Kind::List: {
        if (node.type != Node::Type::Array) invalid_type(node, "a sequence");
        nlohmann::json out = nlohmann::json::array();
        for (std::size_t i = 0; i < node.items.size(); ++i) {
          // Lives for one turn of the loop, so path_ names this element while it is bound and is
          // back to the list's own path before the next.
          Segment inside(path_, fmt::format("[{}]", i));
          out.push_back(bind(*type.element, node.items[i]));
        }
        return out;
      }
    }
    return nullptr;
  }

  nlohmann::json bind_record(const RecordSpec& spec, const Node& node) {
    nlohmann::json out = nlohmann::json::object();
    std::string expected(spec.name);
    if (node.type == Node::Type::Array) {
      std::size_t n = spec.fields.size();
      // The array form needs an element for every field, optional ones included; null in an
      // optional place counts as absent through put(). Both length checks run before an element is
      // bound, so a wrong count is reported ahead of a wrong type.
      if (node.items.size() < n) {
        fail(node.end, fmt::format("invalid length {}, expected {} with {} element{}",
                                   node.items.size(), expected, n, n == 1 ? "" : "s"));
      }
      if (node.items.size() > n) {
        // Reading stops at the first surplus element: a syntax refusal.
        throw Failure{JsonRefusal::Class::Syntax,
                      prefix() + "trailing characters" + position(text_, node.items[n].end, false)};
      }
      for (std::size_t i = 0; i < n; ++i) {
        Segment inside(path_, fmt::format("[{}]", i));
        put(out, spec.fields[i], node.items[i]);
      }
      return out;
    }
    if (node.type != Node::Type::Object) invalid_type(node, expected);
    // Indexed like spec.fields. A member given as null also counts as seen, so a second one is a
    // duplicate, and a required one is not reported as missing.
    std::vector<bool> seen(spec.fields.size(), false);
    for (const Node::Member& member : node.members) {
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i].name != member.key) continue;
        // Tested before the Segment exists, so the path in the message is the record's, not the
        // member's. A key that matches no field is skipped, repeated or not.
        if (seen[i]) fail(member.key_end, fmt::format("duplicate field `{}`", member.key));
        seen[i] = true;
        Segment inside(path_, std::string(spec.fields[i].name));
        put(out, spec.fields[i], member.value);
        break;
      }
    }
    // Runs after the given members are bound, so a type mismatch in one of them is reported first.
    // Of several missing fields the first declared is named, at the end of the record.
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (!seen[i] && spec.fields[i].required) {
        fail(node.end, fmt::format("missing field `{}`", spec.fields[i].name));
      }
    }
    return out;
  }

 private:
  void put(nlohmann::json& out, const FieldSpec& field, const Node& value) {
    // null is absence, unless the member keeps it
    if (value.type == Node::Type::Null && !field.required && !field.keep_null) return;
    // A null gets here for a required or a keep_null member. Only Kind::Any accepts it; the other
    // kinds refuse it as an invalid type.
    out[std::string(field.name)] = bind(field.type, value);
  }

  // One step into a member ("title") or an element ("[0]") while it is read.
  class Segment {
   public:
    Segment(std::vector<std::string>& path, std::string step) : path_(path) {
      path_.push_back(std::move(step));
    }
    ~Segment() { path_.pop_back(); }
    // A copy would pop the same step twice.
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

   private:
    std::vector<std::string>& path_;
  };

  // A reason for a failure inside a member or element starts with the path
  // to it and ": " ("title: ", "[0]: ", "messages[2].role: "); a failure of
  // the whole body has none.
  std::string prefix() const {
    std::string out;
    for (const std::string& step : path_) {
      // For the steps messages, [2], role, a dot goes only before role: nothing precedes messages,
      // and [2] starts with a bracket.
      if (!out.empty() && step.front() != '[') out += '.';
      out += step;
    }
    return out.empty() ? out : out + ": ";
  }

  [[noreturn]] void fail(std::size_t end, std::string message) {
    throw Failure{JsonRefusal::Class::Data, prefix() + message + position(text_, end, false)};
  }

  // Names the value that was found, for the first half of an invalid-type message. A string is
  // shown in full.
  static std::string describe(const Node& node) {
    switch (node.type) {
      case Node::Type::Null:
        return "null";
      case Node::Type::Bool:
        return fmt::format("boolean `{}`", node.boolean ? "true" : "false");
      case Node::Type::String:
        return fmt::format(
            "string {}", nlohmann::json(node.text).dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace));
      case Node::Type::Number:
        // A whole number that fits neither 64-bit type is called floating point, as
        // 18446744073709551616 is.
        if (node.text.find_first_of(".eE") == std::string::npos) {
          if (node.text[0] == '-') {
            if (parse_i64_text(node.text)) return fmt::format("integer `{}`", node.text);
          } else if (parse_u64_text(node.text)) {
            return fmt::format("integer `{}`", node.text);
          }
        }
        return fmt::format("floating point `{}`", node.text);
      case Node::Type::Array:
        return "sequence";
      case Node::Type::Object:
        return "map";
    }
    return "value";
  }

  [[noreturn]] void invalid_type(const Node& node, std::string_view expected) {
    fail(node.end, fmt::format("invalid type: {}, expected {}", describe(node), expected));
  }

  // Goes by spelling, not value: 1.0 and 1e3 are not integers here.
  static bool is_integer_token(const Node& node) {
    return node.type == Node::Type::Number && node.text.find_first_of(".eE") == std::string::npos;
  }

  nlohmann::json bind_unsigned(const Node& node, std::uint64_t max, std::string_view name) {
    if (!is_integer_token(node)) invalid_type(node, name);
    if (node.text[0] == '-') {
      // A negative number that fits i64, such as -1, is an integer with an invalid value; one
      // below that range is refused as a wrong type.
      if (!parse_i64_text(node.text)) invalid_type(node, name);
      fail(node.end, fmt::format("invalid value: integer `{}`, expected {}", node.text, name));
    }
    auto value = parse_u64_text(node.text);
    if (!value) invalid_type(node, name);
    // Matters for U32: 4294967296 parses as 64 bits but is one past the limit. For U64 max is the
    // full range.
    if (*value > max) {
      fail(node.end, fmt::format("invalid value: integer `{}`, expected {}", node.text, name));
    }
    return *value;
  }

  nlohmann::json bind_signed(const Node& node) {
    if (!is_integer_token(node)) invalid_type(node, "i64");
    if (auto value = parse_i64_text(node.text)) return *value;
    // 9223372036854775808 still fits u64 and is refused as an invalid value; a token wider than
    // both types is an invalid type.
    if (parse_u64_text(node.text)) {
      fail(node.end, fmt::format("invalid value: integer `{}`, expected i64", node.text));
    }
    invalid_type(node, "i64");
  }

  nlohmann::json bind_float(const Node& node) {
    if (node.type != Node::Type::Number) invalid_type(node, "f64");
    double value = 0;
    // Integer tokens are accepted too, so 3 becomes 3.0. std::from_chars ignores the locale, so
    // the decimal point is a dot.
    auto [ptr, ec] = std::from_chars(node.text.data(), node.text.data() + node.text.size(), value);
    if (ec != std::errc() || !std::isfinite(value)) fail(node.end, "number out of range");
    return value;
  }

  nlohmann::json to_json(const Node& node) {
    switch (node.type) {
      case Node::Type::Null:
        return nullptr;
      case Node::Type::Bool:
        return node.boolean;
      case Node::Type::String:
        return node.text;
      // The library picks the number kind from the token: 5 is unsigned, -5 signed, 5.0 floating,
      // and an integer too wide for 64 bits becomes floating.
      case Node::Type::Number: {
        // A token whose value no double holds (1e400) is refused, not thrown.
        nlohmann::json number = nlohmann::json::parse(node.text, nullptr, false);
        if (number.is_discarded()) fail(node.end, "number out of range");
        return number;
      }
      case Node::Type::Array: {
        nlohmann::json out = nlohmann::json::array();
        for (const Node& item : node.items) out.push_back(to_json(item));
        return out;
      }
      case Node::Type::Object: {
        nlohmann::json out = nlohmann::json::object();
        // Assignment lets the last of several equal keys win: `{"a":1,"a":2}` becomes `{"a":2}`.
        for (const Node::Member& m : node.members) out[m.key] = to_json(m.value);
        return out;
      }
    }
    return nullptr;
  }

  // Used only to work out line and column for a refusal.
  std::string_view text_;
  // Steps from the body to the value being bound, pushed and popped by Segment.
  std::vector<std::string> path_;
};

}  // namespace

std::optional<std::uint64_t> parse_u64_text(std::string_view text) {
  // std::from_chars takes no plus sign, so one is removed here. "+5" reads as 5, while "+", "++5"
  // and "-0" give nothing.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow; 18446744073709551616 fails here through ec.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_i64_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read as unsigned, because the magnitude of the lowest i64 is one more than the highest i64 can
  // hold.
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (!negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  // Casting 9223372036854775808 to i64 and negating it would overflow, so the lowest value is
  // returned directly. One further down is refused by the line before.
  if (magnitude == kMaxPositive + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

std::variant<nlohmann::json, JsonRefusal> read_json_value(const TypeSpec& type,
                                                          std::string_view text) {
  try {
    Node node = Parser(text).parse_document();
    // Only Failure becomes a refusal; another exception, such as std::bad_alloc, passes to the
    // caller.
    return Binder(text).bind(type, node);
  } catch (const Failure& failure) {
    return JsonRefusal{failure.klass, failure.message};
  }
}

std::variant<nlohmann::json, JsonRefusal> read_json_record(const RecordSpec& spec,
                                                           std::string_view text) {
  return read_json_value(record_of(spec), text);
}

}  // namespace ormelk::base
