/*
 * Checks how request input becomes either typed values or a ready HTTP refusal, for JSON bodies,
 * path parameters and query strings. Constant field tables describe a record, and the readers
 * apply such a record to a request or a query string. A reader returns a variant holding the
 * parsed value or an HttpResponse, so the tests look at which one came back before comparing its
 * contents. Messages are compared in full, down to line and column, so a change of wording or
 * position in a reader fails here. The readers are called directly, without a server or socket.
 */
#include <gtest/gtest.h>

#include "api/json_reader.hpp"
#include "api/request_readers.hpp"

namespace ormelk::api {
namespace {

// The last value marks a required field: a body without `path` gets 422, one without `parser`
// passes. The order counts too, because a body sent as an array is matched to the fields by
// position.
constexpr FieldSpec kWatchFields[] = {
    {"path", kText, true},
    {"parser", kText, false},
    {"enabled", kBool, false},
};
// The record's name appears word for word in the expected messages, so renaming it changes the
// answers.
constexpr RecordSpec kWatch{"struct AddWatchPathRequest", kWatchFields};

constexpr FieldSpec kNumberFields[] = {
    {"count", kU64, false},
    {"offset", kI64, false},
};
constexpr RecordSpec kNumbers{"struct Numbers", kNumberFields};

// An empty `type` leaves the Content-Type header out altogether, which is how the missing header
// case is made.
HttpRequest json_request(std::string body, std::string type = "application/json") {
  HttpRequest request;
  request.method = "POST";
  request.target = "/x";
  if (!type.empty()) request.headers.emplace_back("Content-Type", type);
  request.body = std::move(body);
  return request;
}

struct BodyCase {
  std::string body;
  unsigned status;   // 0: accepted
  std::string text;  // expected answer text, or the expected JSON when accepted
};

TEST(JsonBodyReader, AnswersEachBodyAsTheRecordRules) {
  // Columns count from 1 and point at the last character read: in the duplicate case the second
  // `"path"` key ends at character 19. Malformed JSON gets 400, well-formed JSON that doesn't fit
  // the record gets 422. Unknown fields are skipped, names are case-sensitive and an optional null
  // is dropped from the result. In array form an optional field still needs its place, so two
  // elements out of three are refused, while a fourth counts as trailing characters.
  const BodyCase cases[] = {
      {R"({"path":"/a"})", 0, R"({"path":"/a"})"},
      {R"({"path":"/a","parser":null,"enabled":null})", 0, R"({"path":"/a"})"},
      {R"({"path":"/a","other":[1,{"x":2}]})", 0, R"({"path":"/a"})"},
      {R"(["/a",null,false])", 0, R"({"enabled":false,"path":"/a"})"},
      {R"({"Path":"/a"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `path` at line 1 "
       "column 13"},
      {R"({"path":"/a","path":"/b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `path` at line "
       "1 column 19"},
      {R"({"path":"/a","enabled":"false"})", 422,
       "Failed to deserialize the JSON body into the target type: enabled: invalid type: string "
       "\"false\", expected a boolean at line 1 column 30"},
      {R"(["/a","x"])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 2, expected "
       "struct AddWatchPathRequest with 3 elements at line 1 column 10"},
      {R"("text")", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"text\", "
       "expected struct AddWatchPathRequest at line 1 column 6"},
      {R"(["/a",null,true,4])", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 17"},
      {R"({"path":"/a"} x)", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 15"},
      {"", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"{\"path\":\n  \"/a\"", 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 2 column 6"},
      {"{\"path\":tru}", 400,
       "Failed to parse the request body as JSON: expected ident at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto result = read_json_body(kWatch, json_request(c.body));
    if (c.status == 0) {
      ASSERT_TRUE(std::holds_alternative<nlohmann::json>(result));
      // nlohmann::json keeps object keys sorted, so the expected text lists `enabled` before
      // `path` whatever order the body used.
      EXPECT_EQ(std::get<nlohmann::json>(result).dump(), c.text);
    } else {
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));
      const auto& response = std::get<HttpResponse>(result);
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.body, c.text);
      EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(JsonBodyReader, ChecksIntegerRanges) {
  // The accepted values are the largest u64, 2^64-1, and the smallest i64, -2^63. One step outside
  // is refused: -1 for u64, and 2^63 for i64. A fraction is reported as a wrong type, not as a
  // value out of range.
  const BodyCase cases[] = {
      {R"({"count":18446744073709551615})", 0, R"({"count":18446744073709551615})"},
      {R"({"offset":-9223372036854775808})", 0, R"({"offset":-9223372036854775808})"},
      {R"({"count":-1})", 422,
       "Failed to deserialize the JSON body into the target type: count: invalid value: integer "
       "`-1`, expected u64 at line 1 column 11"},
      {R"({"offset":9223372036854775808})", 422,
       "Failed to deserialize the JSON body into the target type: offset: invalid value: "
       "integer `9223372036854775808`, expected i64 at line 1 column 29"},
      {R"({"count":1.5})", 422,
       "Failed to deserialize the JSON body into the target type: count: invalid type: floating "
       "point `1.5`, expected u64 at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto result = read_json_body(kNumbers, json_request(c.body));
    if (c.status == 0) {
      ASSERT_TRUE(std::holds_alternative<nlohmann::json>(result));
      EXPECT_EQ(std::get<nlohmann::json>(result).dump(), c.text);
    } else {
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));
      EXPECT_EQ(std::get<HttpResponse>(result).status, c.status);
      EXPECT_EQ(std::get<HttpResponse>(result).body, c.text);
    }
  }
}

TEST(JsonBodyReader, RefusesOtherContentTypesAndOversizeBodies) {
  for (std::string type : {"", "text/plain", "application/jsonx", "multipart/form-data"}) {
    auto result = read_json_body(kWatch, json_request(R"({"path":"/a"})", type));
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(result)) << type;
    EXPECT_EQ(std::get<HttpResponse>(result).status, 415u);
    EXPECT_EQ(std::get<HttpResponse>(result).body,
              "Expected request with `Content-Type: application/json`");
  }
  // `{}` lacks the required `path` and would otherwise get 422, so the 413 shows that the flag is
  // honoured before the body is parsed.
  HttpRequest big = json_request("{}");
  big.body_too_large = true;
  auto result = read_json_body(kWatch, big);
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));
  EXPECT_EQ(std::get<HttpResponse>(result).status, 413u);
  EXPECT_EQ(std::get<HttpResponse>(result).body,
            "Failed to buffer the request body: length limit exceeded");
}

// Case and parameters don't matter, but a `+json` suffix needs a name before it and must end the
// subtype.
TEST(JsonContentType, AcceptsJsonAndSuffixedTypesWithParameters) {
  EXPECT_TRUE(is_json_content_type("application/json"));
  EXPECT_TRUE(is_json_content_type("Application/JSON; charset=utf-8"));
  EXPECT_TRUE(is_json_content_type("application/merge-patch+json"));
  EXPECT_FALSE(is_json_content_type("application/+json"));
  EXPECT_FALSE(is_json_content_type("text/json"));
  EXPECT_FALSE(is_json_content_type("application/json-seq"));
}

TEST(PathParamReader, ReadsIntegersOrAnswersInvalidUrl) {
  PathParams params;
  // A leading plus sign is accepted even for an unsigned number.
  params.add("index", "+0");
  params.add("bad", "-1");
  params.add("seq", "-7");
  params.add("word", "abc");
  EXPECT_EQ(std::get<std::uint64_t>(read_path_u64(params, "index")), 0u);
  EXPECT_EQ(std::get<std::int64_t>(read_path_i64(params, "seq")), -7);
  auto bad = read_path_u64(params, "bad");
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(bad));
  EXPECT_EQ(std::get<HttpResponse>(bad).status, 400u);
  EXPECT_EQ(std::get<HttpResponse>(bad).body, "Invalid URL: Cannot parse `-1` to a `u64`");
  auto word = read_path_i64(params, "word");
  EXPECT_EQ(std::get<HttpResponse>(word).body, "Invalid URL: Cannot parse `abc` to a `i64`");
  // A name that was never added gets 500, unlike a value that doesn't parse, which gets 400.
  auto missing = read_path_text(params, "id");
  EXPECT_EQ(std::get<HttpResponse>(missing).status, 500u);
}

constexpr FieldSpec kQueryFields[] = {
    {"limit", kU64, false},
    {"q", kText, true},
    {"hidden", kBool, false},
};
constexpr RecordSpec kQuery{"struct Query", kQueryFields};

TEST(QueryReader, DecodesFormTextAndRefusesBadValues) {
  struct Case {
    std::string query;
    std::string expected;  // JSON when accepted, else the refusal body
  };
  // Plus signs and percent escapes are decoded, so `a+b%21` reads as `a b!`. An empty `q` still
  // counts as present, but an empty `limit` is no integer. Twenty nines exceed the u64 maximum of
  // 18446744073709551615 and get a message of their own.
  const Case cases[] = {
      {"q=a+b%21&limit=5&other=x", R"({"limit":5,"q":"a b!"})"},
      {"q=&hidden=true", R"({"hidden":true,"q":""})"},
      {"limit=5", "Failed to deserialize query string: missing field `q`"},
      {"q=a&q=b", "Failed to deserialize query string: duplicate field `q`"},
      {"q=a&limit=", "Failed to deserialize query string: cannot parse integer from empty string"},
      {"q=a&limit=x1", "Failed to deserialize query string: invalid digit found in string"},
      {"q=a&limit=99999999999999999999",
       "Failed to deserialize query string: number too large to fit in target type"},
      {"q=a&hidden=yes",
       "Failed to deserialize query string: provided string was not `true` or `false`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto result = read_query(kQuery, c.query);
    // The result picks the branch, not the case: a query wrongly accepted or refused still fails,
    // since its text then differs from the expected one.
    if (auto* value = std::get_if<nlohmann::json>(&result)) {
      EXPECT_EQ(value->dump(), c.expected);
    } else {
      EXPECT_EQ(std::get<HttpResponse>(result).status, 400u);
      EXPECT_EQ(std::get<HttpResponse>(result).body, c.expected);
    }
  }
}

}  // namespace
}  // namespace ormelk::api
