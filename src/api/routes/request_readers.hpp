// The shared readers of request parts. Each gives the value a handler
// declares, or the complete refusal answer (plain text) that goes out instead:
//   path parameter   400 "Invalid URL: Cannot parse `{}` to a `{}`"
//   query record     400 "Failed to deserialize query string: {}"
//   JSON body        415 / 413 / 400 / 422 with their fixed beginnings
// Routes check in this order: path parameters, query, then body.
#pragma once

#include <nlohmann/json.hpp>

#include "api/http/http_message.hpp"
#include "api/http/route_table.hpp"
#include "base/json_reader.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ormelk::api {

// Routes declare their records with the tables of the JSON reader.
using base::FieldSpec;
using base::JsonRefusal;
using base::kAny;
using base::kBool;
using base::kF64;
using base::kI64;
using base::kText;
using base::kU32;
using base::kU64;
using base::list_of;
using base::parse_i64_text;
using base::parse_u64_text;
using base::record_of;
using base::RecordSpec;
using base::TypeSpec;

template <class T>
using ReadResult = std::variant<T, HttpResponse>;

ReadResult<std::string> read_path_text(const PathParams& params, std::string_view name);
ReadResult<std::int64_t> read_path_i64(const PathParams& params, std::string_view name);
ReadResult<std::uint64_t> read_path_u64(const PathParams& params, std::string_view name);

// Reads the query string into a record of scalar members (text, bool,
// integers, f64). Unknown keys are ignored; the result holds the given keys.
ReadResult<nlohmann::json> read_query(const RecordSpec& spec, std::string_view query);

// Reads the request body as JSON into the record.
ReadResult<nlohmann::json> read_json_body(const RecordSpec& spec, const HttpRequest& request);

// `force` of the optional body {"force": bool} of the AI session routes
// (titles, memories, skills, markers). Reads it with the record reader, so
// the array form [true] counts; anything else (no JSON content type, an
// oversized body, text after the value, a repeated or non-boolean force,
// null) counts as no body, which means false. Never refuses.
bool read_force_body(const HttpRequest& request);

// True for application/json and application/*+json, parameters allowed,
// without regard to case.
bool is_json_content_type(std::string_view value);

// Decodes form-encoded text ("+" is a blank, percent escapes decoded).
std::string form_decode(std::string_view text);

}  // namespace ormelk::api
