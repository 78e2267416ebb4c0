/*
 * Builds the text of a response head, or declines with nullopt before any text is made. One pass
 * over the headers looks for fields that rule the head out and adds up the space to reserve; a
 * second pass writes them. The length, if the handler gave none, and the connection field follow.
 */
#include "api/http/http1_write.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>

#include "api/http/body_stream.hpp"

namespace ormelk::api {

namespace http = boost::beast::http;

namespace {

bool bodiless_status(unsigned status) {
  return status / 100 == 1 || status == 204 || status == 304;
}

// The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code is
// not read.
void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

std::optional<std::string> http1_head(const HttpResponse& response, unsigned version,
                                      bool keep_alive) {
  const unsigned status = response.status;
  // The status line has exactly three digits, taken one by one: 404 gives 404 / 100 = 4, 404 / 10
  // % 10 = 0 and 404 % 10 = 4.
  if (status < 100 || status > 999) return std::nullopt;
  const std::uint64_t body_size = response.source ? response.source->size() : response.body.size();
  if (bodiless_status(status) && (!response.body.empty() || response.source)) return std::nullopt;
  bool has_length = false;
  std::size_t size = 32;
  for (const auto& [name, value] : response.headers) {
    if (iequals(name, "connection") || iequals(name, "transfer-encoding")) return std::nullopt;
    has_length = has_length || iequals(name, "content-length");
    size += name.size() + value.size() + 4;
  }
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));

  std::string head;
  head.reserve(size + reason.size() + 48);
  head += "HTTP/";
  head += static_cast<char>('0' + version / 10);
  head += '.';
  head += static_cast<char>('0' + version % 10);
  head += ' ';
  head += static_cast<char>('0' + status / 100);
  head += static_cast<char>('0' + status / 10 % 10);
  head += static_cast<char>('0' + status % 10);
  head += ' ';
  head += reason;
  head += "\r\n";
  for (const auto& [name, value] : response.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!has_length) {
    head += "Content-Length: ";
    append_number(head, body_size);
    head += "\r\n";
  }
  // HTTP/1.1 keeps a connection open by default and HTTP/1.0 closes it, so just a departure from
  // the default is written.
  if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
  if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

}  // namespace ormelk::api
