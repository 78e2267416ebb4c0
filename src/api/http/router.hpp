// The request router with its layers, built once and shared by every
// connection.
//
// Layers, outermost first: a Host that is no host (400, key or not), CORS
// (OPTIONS answered at once, headers added to every answer), the Host check
// (403 while no key is configured), the
// request trace (debug, target http::trace), path match (404 empty body),
// the API-key check for routes under /api (401), method (405 with `allow`),
// then the handler. A handler that throws answers 500 with an ErrorBody;
// HEAD runs the GET handler, and every answer to a HEAD, refusals
// included, has its body dropped.
#pragma once

#include "api/http/browser_safety.hpp"
#include "api/http/http_message.hpp"
#include "api/http/route_table.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ormelk::api {

// A route handler: the request and the values of the pattern's parameters.
// Whatever else it works with it captured when it was registered. It reads
// its parts with the shared readers and returns a complete response.
using Handler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest, PathParams)>;

class Router {
 public:
  // `api_key`: server.api_key as it was at start; with one, every route
  // under /api needs it and the Host check is off.
  Router(std::optional<std::string> api_key, HostNames host_names);

  // Registers a route under /api ("/config" is served at /api/config) behind
  // the API-key check.
  void api(std::string_view method, std::string_view path, Handler handler);
  // Registers a route outside /api, without the key check.
  void open(std::string_view method, std::string_view path, Handler handler);

  // Answers one request through every layer. Never throws.
  boost::asio::awaitable<HttpResponse> handle(HttpRequest request) const;

  // Whether the API-key check refuses a request, judged from its method,
  // target and first "authorization" value alone; handle() then answers
  // that refusal whatever the body, so a connection may answer before it
  // reads the body.
  bool refuses_key(std::string_view method, std::string_view target,
                   std::optional<std::string_view> authorization) const;

  // The route table's {method, path} pairs, paths as served ("/api/config").
  std::vector<std::pair<std::string, std::string>> routes() const { return table_.routes(); }

 private:
  boost::asio::awaitable<HttpResponse> route(HttpRequest request) const;
  bool key_configured() const { return api_key_.has_value(); }

  std::optional<std::string> api_key_;
  HostNames host_names_;
  RouteTable table_;
  std::vector<Handler> handlers_;
};

}  // namespace ormelk::api
