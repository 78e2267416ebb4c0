// Strict, table-driven reading of JSON request bodies.
//
// A body is parsed into a small tree that remembers where every value and key
// ends, then checked against a RecordSpec: known keys are typed, a known key
// given twice is refused, unknown keys are skipped, null means absent for an
// optional member, and a record may also be given as an array holding its
// members in declaration order. Refusals carry the position
// (" at line L column C") and say whether the text was not JSON at all
// (syntax) or JSON that does not fit the record (data); a refusal inside a
// member or element begins with the path to it ("title: ", "[1]: ",
// "messages[2].role: "); nesting deeper than kMaxJsonDepth is a syntax
// refusal. No Asio here. Request bodies and, later, MCP requests read
// through it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ormelk::base {

struct RecordSpec;

// The type of one member, possibly nested.
struct TypeSpec {
  enum class Kind { Text, Bool, I64, U64, U32, F64, Any, Record, List };
  Kind kind = Kind::Text;
  const RecordSpec* record = nullptr;  // Kind::Record
  const TypeSpec* element = nullptr;   // Kind::List
};

struct FieldSpec {
  std::string_view name;
  TypeSpec type;
  bool required = false;
  // An optional member whose null is a value of its own (a JSON-RPC id):
  // a given null is kept in the result instead of counting as absent.
  bool keep_null = false;
};

// A record: `name` is its expectation text ("struct UpdateAiConfigRequest").
struct RecordSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
};

struct JsonRefusal {
  enum class Class { Syntax, Data };
  Class klass = Class::Data;
  std::string message;  // ends with " at line L column C"
};

// Reads `text` as one record. On success the result is a JSON object holding
// exactly the known members that were given and not null, each already of its
// declared type (integers as numbers in range, nested records the same way).
std::variant<nlohmann::json, JsonRefusal> read_json_record(const RecordSpec& spec,
                                                           std::string_view text);

// Reads `text` as one value of `type` (for bodies that are not records).
std::variant<nlohmann::json, JsonRefusal> read_json_value(const TypeSpec& type,
                                                          std::string_view text);

// Convenience type constants.
inline constexpr TypeSpec kText{TypeSpec::Kind::Text};
inline constexpr TypeSpec kBool{TypeSpec::Kind::Bool};
inline constexpr TypeSpec kI64{TypeSpec::Kind::I64};
inline constexpr TypeSpec kU64{TypeSpec::Kind::U64};
inline constexpr TypeSpec kU32{TypeSpec::Kind::U32};
inline constexpr TypeSpec kF64{TypeSpec::Kind::F64};
inline constexpr TypeSpec kAny{TypeSpec::Kind::Any};
constexpr TypeSpec record_of(const RecordSpec& spec) { return {TypeSpec::Kind::Record, &spec}; }
constexpr TypeSpec list_of(const TypeSpec& element) {
  return {TypeSpec::Kind::List, nullptr, &element};
}

// Parses a decimal integer the way request values are read: optional sign
// ("+" always allowed, "-" only for signed), digits only, within range.
std::optional<std::uint64_t> parse_u64_text(std::string_view text);
std::optional<std::int64_t> parse_i64_text(std::string_view text);

}  // namespace ormelk::base
