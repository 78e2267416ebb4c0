/*
 * Decides which Host values and browser origins are accepted, and writes the CORS headers.
 * is_valid_host() judges only the syntax of a host, while is_allowed_host() asks whether it names
 * this machine. allowed_origin() makes the one decision that apply_cors() and preflight_response()
 * share, so a preflight and the answer after it agree: with a key configured any origin is
 * allowed, without one only a local origin, echoed back.
 */
#include "api/http/browser_safety.hpp"

#include <arpa/inet.h>

#include <cctype>

#include "platform/host_name.hpp"

namespace ormelk::api {
namespace {

bool is_ip_literal(std::string_view name) {
  // inet_pton() needs a terminated string, which a view does not promise. The 16 bytes fit an IPv6
  // address, the larger of the two kinds.
  std::string text(name);
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool all_digits(std::string_view text) {
  // An empty text is refused here, unlike in is_port(), so "localhost:" is valid syntax but not an
  // allowed host.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A port of a URI's authority: digits, none at all included, naming at most
// 65535 (leading zeros allowed).
bool is_port(std::string_view text) {
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked at each digit, so `value` cannot overflow however long the text is; "00080" still
    // gives 80.
    if (value > 65535) return false;
  }
  return true;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// `rest` is what follows "scheme://": host, an optional ":port", nothing else.
bool host_with_optional_port(std::string_view rest, std::string_view host) {
  if (!starts_with_nocase(rest, host)) return false;
  rest.remove_prefix(host.size());
  if (rest.empty()) return true;
  // Without this a mere prefix would pass: "localhost.example.com" leaves ".example.com", which is
  // no port.
  return rest[0] == ':' && all_digits(rest.substr(1));
}

// `host` is `name` or `name` + ".local", ASCII letters without case.
bool is_name_or_dot_local(std::string_view host, std::string_view name) {
  if (iequals(host, name)) return true;
  // 6 is the length of ".local". The size is compared first, so both substr() calls stay in range:
  // "box.local" has 9 = 3 + 6 characters.
  return host.size() == name.size() + 6 && iequals(host.substr(0, name.size()), name) &&
         iequals(host.substr(name.size()), ".local");
}

// unreserved / pct-encoded / sub-delims of a URI's reg-name.
bool reg_name_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool is_reg_name(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!reg_name_char(name[i])) return false;
    // A percent sign needs two hex digits after it: in "a%4" it stands at 1, and 1 + 2 reaches the
    // size 3, so the name is refused.
    if (name[i] == '%' &&
        (i + 2 >= name.size() || !std::isxdigit(static_cast<unsigned char>(name[i + 1])) ||
         !std::isxdigit(static_cast<unsigned char>(name[i + 2])))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_valid_host(std::string_view host) {
  if (host.empty()) return false;
  std::string_view port;
  // Brackets are handled first because the colons inside an IPv6 address would otherwise be taken
  // for the start of a port.
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string text(host.substr(1, close - 1));
    unsigned char buffer[16];
    if (inet_pton(AF_INET6, text.c_str(), buffer) != 1) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    // The first colon ends the name, so an IPv6 address without brackets fails: "::1" leaves an
    // empty host.
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (host.empty() || !is_reg_name(host)) return false;
  }
  return is_port(port);
}

bool is_allowed_host(std::string_view host_header, const HostNames& names) {
  std::string_view host = host_header;
  if (host.empty()) return false;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest[0] == ':' && all_digits(rest.substr(1)))) return false;
    return is_ip_literal(host.substr(1, close - 1));
  }
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);  // absolute DNS form
  if (host.empty()) return false;
  // Any IP address passes, not just loopback. A browser sends the name from the URL as Host, so a
  // foreign name that resolves to this machine still arrives as that name and is refused below.
  if (is_ip_literal(host) || iequals(host, "localhost")) return true;
  if (!names.configured_host.empty() && iequals(host, names.configured_host)) return true;
  if (names.machine_name.empty()) return false;
  // The machine's name as the system gives it, and the label that mDNS
  // announces for it ("box" of "box.example.com"), each with or without
  // ".local".
  const std::string label = platform::host_label(names.machine_name);
  // The label "unknown" is left out, so it does not become an accepted name by itself.
  return is_name_or_dot_local(host, names.machine_name) ||
         (label != "unknown" && is_name_or_dot_local(host, label));
}

bool is_local_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!starts_with_nocase(origin, scheme)) continue;
    std::string_view rest = origin.substr(scheme.size());
    for (std::string_view host : {"localhost", "127.0.0.1", "[::1]", "tauri.localhost"}) {
      if (host_with_optional_port(rest, host)) return true;
    }
    // Once the scheme has matched, no other entry can, so a foreign host ends the search here.
    return false;
  }
  if (iequals(origin, "tauri://localhost")) return true;
  // For these two schemes whatever follows is accepted, since only the prefix is compared.
  return starts_with_nocase(origin, "app://") || starts_with_nocase(origin, "file://");
}

namespace {

// The allow-origin value for this request, or empty for none.
std::string allowed_origin(const HttpRequest& request, bool key_configured) {
  if (key_configured) return "*";
  auto origin = request.header("origin");
  if (origin && is_local_origin(*origin)) return std::string(*origin);
  return {};
}

}  // namespace

void apply_cors(const HttpRequest& request, HttpResponse& response, bool key_configured) {
  std::string origin = allowed_origin(request, key_configured);
  if (!origin.empty()) response.set_header("access-control-allow-origin", origin);
  // Sent even without an allow-origin value, because the same request from another origin may get
  // a different answer and caches must know it.
  response.add_header("vary", std::string(kCorsVary));
}

// Carries no allow-origin header, so a browser does not let a script from another origin read the
// refusal.
HttpResponse bare_refusal(unsigned status) {
  HttpResponse response = empty_response(status);
  response.add_header("vary", std::string(kCorsVary));
  return response;
}

HttpResponse preflight_response(const HttpRequest& request, bool key_configured) {
  // The status is 200 for a refused origin too; the missing allow-origin header is what makes the
  // browser stop.
  HttpResponse response = empty_response(200);
  std::string origin = allowed_origin(request, key_configured);
  if (!origin.empty()) {
    response.set_header("access-control-allow-origin", origin);
    response.add_header("vary", std::string(kCorsVary));
    response.set_header("access-control-allow-methods", "*");
    response.set_header("access-control-allow-headers", "*");
  } else {
    response.add_header("vary", std::string(kCorsVary));
  }
  return response;
}

}  // namespace ormelk::api
