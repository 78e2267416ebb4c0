/*
 * Judges a parsed request head before its body is read, and turns an absolute-form target into a
 * plain path with a matching Host. judge_framing checks field size, then Host, then the transfer
 * codings, and returns at the first refusal; a refusal of 0 lets the request go on.
 * adopt_absolute_form changes the header in place, and serve_http1 calls it only for a head that
 * judge_framing accepted.
 */
#include "api/http/http1_framing.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cstddef>
#include <string_view>

#include "api/http/browser_safety.hpp"

namespace ormelk::api {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// What the Transfer-Encoding fields say, over all of them in order.
struct Codings {
  bool present = false;
  std::size_t chunked = 0;  // how many times "chunked" appears
  bool last_chunked = false;
  bool other = false;      // a coding other than plain "chunked"
  bool malformed = false;  // an element that is no coding
};

bool token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Adds one field's comma-separated list: empty elements count for nothing;
// a coding with parameters is not plain "chunked".
void add_codings(std::string_view value, Codings& found) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view element = trimmed(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (element.empty()) continue;
    const std::string_view name = trimmed(element.substr(0, element.find(';')));
    // An element such as ";q=1" has an empty name and is malformed, while "chunked;x=1" has a
    // valid name but counts as another coding, because the name is shorter than the element.
    if (name.empty() || std::find_if_not(name.begin(), name.end(), token_char) != name.end()) {
      found.malformed = true;
    }
    const bool chunked = name.size() == element.size() && beast::iequals(name, "chunked");
    found.chunked += chunked ? 1 : 0;
    found.other = found.other || !chunked;
    // Overwritten for each element, and codings_of passes one Codings through all fields, so in
    // the end it describes the last coding of the whole message.
    found.last_chunked = chunked;
  }
}

Codings codings_of(const http::request_header<>& header) {
  Codings found;
  for (const auto& field : header) {
    if (field.name() != http::field::transfer_encoding) continue;
    found.present = true;
    add_codings(field.value(), found);
  }
  return found;
}

std::size_t count_of(const http::request_header<>& header, http::field name) {
  std::size_t n = 0;
  for (const auto& field : header) n += field.name() == name ? 1 : 0;
  return n;
}

std::size_t field_bytes(const http::request_header<>& header) {
  // Counted as HTTP/2 counts a header list, 32 bytes on top of each name and value, with method
  // and target as pseudo-fields: "GET /" alone comes to 42 + 38 = 80.
  std::size_t bytes = std::string_view(":method").size() + header.method_string().size() + 32 +
                      std::string_view(":path").size() + header.target().size() + 32;
  for (const auto& field : header) bytes += field.name_string().size() + field.value().size() + 32;
  return bytes;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && beast::iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

FramingVerdict judge_framing(const http::request_header<>& header, std::size_t max_field_bytes) {
  FramingVerdict verdict;
  if (field_bytes(header) > max_field_bytes) {
    verdict.refusal = 431;
    return verdict;
  }
  const std::size_t hosts = count_of(header, http::field::host);
  // HTTP/1.0 requests may come without a Host; from 1.1 on exactly one is required.
  if (hosts > 1 || (hosts == 0 && header.version() >= 11)) {
    verdict.refusal = 400;
    return verdict;
  }
  if (hosts == 1 && !is_valid_host(header[http::field::host])) {
    verdict.refusal = 400;
    return verdict;
  }
  const Codings codings = codings_of(header);
  if (!codings.present) return verdict;
  // A Content-Length beside the codings would give the body two possible ends. "chunked, gzip"
  // also fails here, since its last coding is not chunked; "gzip, chunked" is delimited but holds
  // a coding other than chunked, so it gets 501.
  if (codings.malformed || count_of(header, http::field::content_length) > 0 ||
      !codings.last_chunked || codings.chunked != 1) {
    verdict.refusal = 400;
  } else if (codings.other) {
    verdict.refusal = 501;
  }
  // An HTTP/1.0 peer may not know the framing it sent: the connection ends
  // with this answer.
  verdict.close_after = header.version() < 11;
  return verdict;
}

unsigned adopt_absolute_form(http::request_header<>& header) {
  const std::string_view target = header.target();
  std::string_view rest;
  if (starts_with_nocase(target, "http://")) {
    rest = target.substr(7);
  } else if (starts_with_nocase(target, "https://")) {
    rest = target.substr(8);
  } else {
    return 0;
  }
  const std::size_t end = std::min(rest.find('/'), rest.find('?'));
  // Authority and path are copied because the views point into the header's own storage, which
  // setting the target replaces.
  const std::string authority(rest.substr(0, end));
  std::string path(end == std::string_view::npos ? std::string_view() : rest.substr(end));
  if (!is_valid_host(authority)) return 400;
  if (path.empty() || path.front() == '?') path.insert(path.begin(), '/');
  header.target(path);
  // The target's authority replaces any Host the client sent, so later readers of the header see
  // one host.
  header.set(http::field::host, authority);
  return 0;
}

}  // namespace ormelk::api
