/*
 * Reads path parameters, query strings and JSON bodies into typed values, or into the HTTP
 * response that refuses them. Callers get a ReadResult and must test for the response before
 * taking the value. Query strings are converted here field by field against a RecordSpec, while
 * bodies pass the content type and size checks and then go to `read_json_record`. The functions
 * share no mutable state, so their order matters only inside each reader.
 */
#include "api/routes/request_readers.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace ormelk::api {

namespace {

// A 500 and not a 400, because the missing name is a mismatch between the handler and its route
// pattern, not something the client sent.
HttpResponse missing_params() {
  return text_response(500, "No paths parameters found for matched route");
}

HttpResponse invalid_url(std::string_view segment, std::string_view type) {
  return text_response(400, fmt::format("Invalid URL: Cannot parse `{}` to a `{}`", segment, type));
}

// Rust-style integer parse messages.
std::string integer_fault(std::string_view text, bool is_signed) {
  // Explains why a text did not parse, and must only be called after the parse failed: any
  // well-formed number is reported as out of range. As unsigned, "-5" keeps its sign and ends as
  // an invalid digit; as signed, a lone "-" leaves no digits and ends the same way.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || (is_signed && digits[0] == '-'))) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (text.empty()) return "cannot parse integer from empty string";
  if (digits.empty()) return "invalid digit found in string";
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  // Only digits are left at this point, so the number was well formed and the range is the one
  // remaining reason. The sign tells which end was passed.
  return negative ? "number too small to fit in target type"
                  : "number too large to fit in target type";
}

}  // namespace

ReadResult<std::string> read_path_text(const PathParams& params, std::string_view name) {
  if (const std::string* value = params.find(name)) return *value;
  return missing_params();
}

// A value such as "abc" is refused with 400 and "Invalid URL: Cannot parse `abc` to a `i64`".
ReadResult<std::int64_t> read_path_i64(const PathParams& params, std::string_view name) {
  const std::string* value = params.find(name);
  if (!value) return missing_params();
  if (auto number = parse_i64_text(*value)) return *number;
  return invalid_url(*value, "i64");
}

ReadResult<std::uint64_t> read_path_u64(const PathParams& params, std::string_view name) {
  const std::string* value = params.find(name);
  if (!value) return missing_params();
  if (auto number = parse_u64_text(*value)) return *number;
  return invalid_url(*value, "u64");
}

// Decodes one key or value of a query string, so "a+b%2Bc" gives "a b+c". It must run after the
// split at "&" and "=", or escaped separators would be taken for real ones.
std::string form_decode(std::string_view text) {
  // "+" becomes a blank first, so that an escaped "%2B" still gives "+".
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return percent_decode(spaced);
}

namespace {

// Converts one query value to its member type, or gives the reason.
std::variant<nlohmann::json, std::string> query_value(const TypeSpec& type,
                                                      const std::string& value) {
  switch (type.kind) {
    case TypeSpec::Kind::Text:
    case TypeSpec::Kind::Any:
      return nlohmann::json(value);
    case TypeSpec::Kind::Bool:
      // Only the exact lower-case words count; "1", "True" and an empty value are refused.
      if (value == "true") return nlohmann::json(true);
      if (value == "false") return nlohmann::json(false);
      return std::string("provided string was not `true` or `false`");
    case TypeSpec::Kind::I64:
      if (auto n = parse_i64_text(value)) return nlohmann::json(*n);
      return integer_fault(value, true);
    case TypeSpec::Kind::U64:
      if (auto n = parse_u64_text(value)) return nlohmann::json(*n);
      return integer_fault(value, false);
    case TypeSpec::Kind::U32:
      // Parsed at 64 bits and then checked against the 32-bit maximum. 4294967296 parses but is
      // one too large, so it falls through to `integer_fault` and is reported as too large.
      if (auto n = parse_u64_text(value); n && *n <= std::numeric_limits<std::uint32_t>::max()) {
        return nlohmann::json(*n);
      }
      return integer_fault(value, false);
    case TypeSpec::Kind::F64: {
      double d = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), d);
      // The whole text must be used up, so "1.5x" fails although 1.5 was read. The finite check is
      // needed because from_chars also accepts "inf" and "nan", which JSON cannot hold.
      if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() ||
          !std::isfinite(d)) {
        return std::string("invalid float literal");
      }
      return nlohmann::json(d);
    }
    // Nested types have no form in a flat query string, so a field of such a type is refused when
    // its key appears.
    case TypeSpec::Kind::Record:
    case TypeSpec::Kind::List:
      break;
  }
  return std::string("unsupported query member type");
}

HttpResponse query_refusal(std::string_view reason) {
  return text_response(400, fmt::format("Failed to deserialize query string: {}", reason));
}

}  // namespace

// Splits the query at "&" and converts the pairs whose key is in the spec. Unknown keys are
// skipped, a known key given twice is refused, and required fields are checked at the end. The
// first fault found decides the answer.
ReadResult<nlohmann::json> read_query(const RecordSpec& spec, std::string_view query) {
  nlohmann::json out = nlohmann::json::object();
  std::vector<bool> seen(spec.fields.size(), false);
  std::size_t start = 0;
  // `<=` lets the loop reach an empty last piece, as in "a=1&", where `start` equals the size.
  // After the last piece `start` is size + 1, which ends the loop.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    // Without "=", `eq` is npos and substr takes the whole pair as the key. The value is then
    // empty: fine for a text field, refused for a number or bool.
    std::string key = form_decode(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (spec.fields[i].name != key) continue;
      if (seen[i]) return query_refusal(fmt::format("duplicate field `{}`", key));
      seen[i] = true;
      auto converted = query_value(spec.fields[i].type, value);
      if (auto* reason = std::get_if<std::string>(&converted)) return query_refusal(*reason);
      out[key] = std::get<nlohmann::json>(std::move(converted));
      break;
    }
  }
  // Tests `seen` and not the value, so "path=" satisfies a required text field with an empty
  // string.
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (!seen[i] && spec.fields[i].required) {
      return query_refusal(fmt::format("missing field `{}`", spec.fields[i].name));
    }
  }
  return out;
}

// Parameters after ";" are ignored, so "application/json; charset=utf-8" passes. Suffixed subtypes
// such as "application/problem+json" pass too, but a bare "+json" does not, since something must
// stand before the suffix.
bool is_json_content_type(std::string_view value) {
  std::string_view mime = value.substr(0, value.find(';'));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = mime.substr(0, slash);
  std::string_view subtype = mime.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

// Reads an optional flag and never refuses: a missing or other content type, an oversized body,
// unreadable JSON or an absent `force` all count as false.
bool read_force_body(const HttpRequest& request) {
  static constexpr FieldSpec kFields[] = {{"force", kBool}};
  static constexpr RecordSpec kForceRequest{"struct ForceRequest", kFields};
  auto content_type = request.header("content-type");
  if (!content_type || !is_json_content_type(*content_type)) return false;
  if (request.body_too_large || request.body.size() > kMaxBodyBytes) return false;
  auto result = read_json_record(kForceRequest, request.body);
  const auto* fields = std::get_if<nlohmann::json>(&result);
  return fields != nullptr && fields->value("force", false);
}

// Checks run from cheap to costly, and the first to fail decides the status: 415 for the content
// type, 413 for the size, then the parser's verdict. No parsing is done on a body over the limit.
ReadResult<nlohmann::json> read_json_body(const RecordSpec& spec, const HttpRequest& request) {
  auto content_type = request.header("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    return text_response(415, "Expected request with `Content-Type: application/json`");
  }
  if (request.body.size() > kMaxBodyBytes || request.body_too_large) {
    return text_response(413, "Failed to buffer the request body: length limit exceeded");
  }
  auto result = read_json_record(spec, request.body);
  if (auto* refusal = std::get_if<JsonRefusal>(&result)) {
    // Text that is not valid JSON gives 400. Other refusals, where the JSON does not fit the
    // record, give 422.
    if (refusal->klass == JsonRefusal::Class::Syntax) {
      return text_response(400, "Failed to parse the request body as JSON: " + refusal->message);
    }
    return text_response(
        422, "Failed to deserialize the JSON body into the target type: " + refusal->message);
  }
  return std::get<nlohmann::json>(std::move(result));
}

}  // namespace ormelk::api
