/*
 * Parses JSON text through the library's SAX interface so that a repeated member name can stop the
 * parse, and reads 32-bit integers from the result. The parser calls StrictBuilder for each token;
 * the builder writes values straight into the caller's root, using a stack of open containers and
 * the slot of the member named last. Both parse functions share it and differ in who judges a
 * name: the builder itself, or the caller's watch.
 */
#include "ai/cli/strict_json.hpp"

#include <limits>
#include <vector>

#include "base/json_error.hpp"

namespace ormelk::ai {
namespace {

using json = nlohmann::json;

// Builds the document like the library's own DOM builder, but stops at the
// first member name that its object already holds, or, with a watch, at
// the first the watch refuses.
class StrictBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  StrictBuilder(json& root, std::string_view text, const JsonWatch* watch = nullptr)
      : root_(root), text_(text), watch_(watch) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(number_integer_t v) { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(json(v)); }
  bool string(string_t& v) { return put(json(std::move(v))); }
  bool binary(binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(json::object(), true); }
  bool key(string_t& k) {
    json& object = *stack_.back();
    // With a watch, the watch alone decides. If it lets a name repeat, the slot below is the
    // existing one and the later value replaces the earlier. Without a watch, {"a":1,"a":2} stops
    // at the second "a".
    if (watch_ ? !watch_->key(k) : object.contains(k)) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    slot_ = &object[k];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array(), false); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = base::json_error_text(e, text_);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Where the next value goes: the root, the member named last, or the end
  // of the open array.
  json* place(json value) {
    // The stack is empty only for the outermost value, which becomes the root.
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json container, bool is_object) {
    // All functions of a watch must be set, since calling an empty std::function throws
    // std::bad_function_call.
    if (watch_) watch_->open(is_object);
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    if (watch_) watch_->close();
    stack_.pop_back();
    return true;
  }

  json& root_;
  std::string_view text_;
  const JsonWatch* watch_;
  // The open containers, outermost first. The pointers stay valid because a parent array grows
  // only after its open child has been closed and popped.
  std::vector<json*> stack_;
  // Set by key and used by the value that follows it. A nested object may overwrite it, because by
  // then the outer member's container is already in place.
  json* slot_ = nullptr;
  std::string error_;
};

std::string kind_of(const json& v) {
  // Floats are tested first because is_number is true for them as well.
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_number()) return "integer `" + v.dump() + "`";
  return v.type_name();
}

}  // namespace

Outcome<json> parse_strict_json(std::string_view text) {
  json root;
  StrictBuilder builder(root, text);
  if (!json::sax_parse(text, &builder)) {
    // The fallback text serves a parse that stopped without the builder recording a reason.
    return Outcome<json>::fail(builder.error().empty() ? "invalid JSON" : builder.error());
  }
  return root;
}

std::optional<json> parse_watched_json(std::string_view text, const JsonWatch& watch) {
  json root;
  StrictBuilder builder(root, text, &watch);
  if (!json::sax_parse(text, &builder)) return std::nullopt;
  return root;
}

Outcome<std::int32_t> read_i32(const json& value) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (value.is_number_integer()) {
    // Unsigned values are compared as unsigned, since one above the int64 range would not survive
    // a signed read. 2147483647 passes, while 2147483648 falls through to the failure below, as
    // does a float such as 1.0.
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(hi)) return static_cast<std::int32_t>(u);
    } else {
      const auto i = value.get<std::int64_t>();
      if (i >= lo && i <= hi) return static_cast<std::int32_t>(i);
    }
  }
  return Outcome<std::int32_t>::fail("invalid value: " + kind_of(value) + ", expected i32");
}

}  // namespace ormelk::ai
