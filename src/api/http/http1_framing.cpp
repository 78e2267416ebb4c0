#include "api/http/http1_framing.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cstddef>
#include <string_view>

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
    if (name.empty() || std::find_if_not(name.begin(), name.end(), token_char) != name.end()) {
      found.malformed = true;
    }
    const bool chunked = name.size() == element.size() && beast::iequals(name, "chunked");
    found.chunked += chunked ? 1 : 0;
    found.other = found.other || !chunked;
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

}  // namespace

FramingVerdict judge_framing(const http::request_header<>& header) {
  FramingVerdict verdict;
  const std::size_t hosts = count_of(header, http::field::host);
  if (hosts > 1 || (hosts == 0 && header.version() >= 11)) {
    verdict.refusal = 400;
    return verdict;
  }
  const Codings codings = codings_of(header);
  if (!codings.present) return verdict;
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

}  // namespace ormelk::api
