// Browser-facing protections: the Host check against DNS rebinding and the
// cross-origin (CORS) headers. With an API key configured any Host is served
// and any origin is allowed ("*"); without one only names of this service
// are served and only loopback and desktop-webview origins get permission.
#pragma once

#include "api/http/http_message.hpp"

#include <string>
#include <string_view>

namespace ormelk::api {

// The names a Host header may carry while no key is configured.
struct HostNames {
  std::string configured_host;  // server.host
  std::string machine_name;     // this computer's host name
};

// Whether a Host field value (or an :authority) is a host with an optional
// port as a URI's authority has them: an IP literal in brackets, an IPv4
// address or a registered name, no user information, the port digits only
// and at most 65535. An empty value is none.
bool is_valid_host(std::string_view host_header);

// True when the request's Host (port ignored) is an IP literal,
// "localhost", the configured host, or the machine's name or its announced
// label (platform::host_label), each with or without ".local". A request
// without a Host header passes.
bool is_allowed_host(std::string_view host_header, const HostNames& names);

// Loopback (http/https on localhost, 127.0.0.1, [::1], any port) and desktop
// webview origins (tauri://localhost, http(s)://tauri.localhost, app://,
// file://).
bool is_local_origin(std::string_view origin);

// "origin, access-control-request-method, access-control-request-headers".
inline constexpr std::string_view kCorsVary =
    "origin, access-control-request-method, access-control-request-headers";

// Adds the CORS headers to a response on its way out.
void apply_cors(const HttpRequest& request, HttpResponse& response, bool key_configured);

// An answer the connection gives itself, before the router sees the
// request (a head that cannot be served, one that came too slowly): no
// body, and the vary field every answer carries.
HttpResponse bare_refusal(unsigned status);

// The answer to an OPTIONS request (any path): 200, empty body, and the
// allow headers when the origin is permitted.
HttpResponse preflight_response(const HttpRequest& request, bool key_configured);

}  // namespace ormelk::api
