// The request router with its layers, built once and shared by every
// connection.
//
// Layers, outermost first: CORS (OPTIONS answered at once, headers added to
// every answer), the Host check (403 while no key is configured), the
// request trace (debug, target http::trace), path match (404 empty body),
// the API-key check for routes under /api (401), method (405 with `allow`),
// then the handler. A handler that throws answers 500 with an ErrorBody;
// HEAD runs the GET handler and drops the body.
#pragma once

#include "api/routes/app_state.hpp"
#include "api/http/browser_safety.hpp"
#include "api/http/http_message.hpp"
#include "api/http/route_table.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string_view>
#include <vector>

namespace ormelk::api {

// A route handler: its own copy of the state, the request, and the values of
// the pattern's parameters. It reads its parts with the shared readers and
// returns a complete response.
using Handler =
    std::function<boost::asio::awaitable<HttpResponse>(AppState, HttpRequest, PathParams)>;

class Router {
 public:
  Router(AppState state, HostNames host_names);

  // Registers a route under /api ("/config" is served at /api/config) behind
  // the API-key check.
  void api(std::string_view method, std::string_view path, Handler handler);
  // Registers a route outside /api, without the key check.
  void open(std::string_view method, std::string_view path, Handler handler);

  // Answers one request through every layer. Never throws.
  boost::asio::awaitable<HttpResponse> handle(HttpRequest request) const;

  const AppState& state() const { return state_; }

 private:
  boost::asio::awaitable<HttpResponse> route(HttpRequest request) const;
  bool key_configured() const { return state_.api_key.has_value(); }

  AppState state_;
  HostNames host_names_;
  RouteTable table_;
  std::vector<Handler> handlers_;
};

// Assembles the router with every route whose handler exists.
Router build_router(AppState state, HostNames host_names);

}  // namespace ormelk::api
