/*
 * Takes a request through the layers around the handlers and shapes the answer on the way back.
 * handle() deals with the host, preflight, CORS, tracing and HEAD, and leaves path, key, method
 * and the handler call to route(). The route table knows handlers only as indexes into handlers_,
 * so the two must grow together. Requests only read this shared state, so all routes have to be
 * registered before the first one is handled.
 */
#include "api/http/router.hpp"

#include <chrono>
#include <exception>
#include <string>

#include "api/http/auth.hpp"
#include "api/http/body_stream.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/log_filter.hpp"

namespace ormelk::api {

namespace asio = boost::asio;

Router::Router(std::optional<std::string> api_key, HostNames host_names)
    : api_key_(std::move(api_key)), host_names_(std::move(host_names)) {}

void Router::api(std::string_view method, std::string_view path, Handler handler) {
  // The handler goes in first, so its id is the index of the last element.
  handlers_.push_back(std::move(handler));
  table_.add(method, "/api" + std::string(path), handlers_.size() - 1, true);
}

void Router::open(std::string_view method, std::string_view path, Handler handler) {
  handlers_.push_back(std::move(handler));
  table_.add(method, path, handlers_.size() - 1, false);
}

namespace {

std::string version_text(unsigned version) {
  return version == 10 ? "HTTP/1.0" : version == 20 ? "HTTP/2.0" : "HTTP/1.1";
}

// The answer to a HEAD: the head the GET would have, no body. Refusals
// made before any handler follow it too, so a kept connection reads the
// next answer from the right byte.
void drop_body_for_head(HttpResponse& response) {
  // The length has to be read before the body and source are dropped below. A stream has no length
  // to announce, and a content-length that is already set is kept.
  if (!response.stream && !response.header("content-length")) {
    const std::uint64_t size = response.source ? response.source->size() : response.body.size();
    response.set_header("content-length", std::to_string(size));
  }
  response.body.clear();
  response.stream.reset();
  response.source.reset();
}

}  // namespace

asio::awaitable<HttpResponse> Router::handle(HttpRequest request) const {
  const bool keyed = key_configured();
  // A Host that names no host is a malformed request, key or not.
  if (auto host = request.header("host"); host && !is_valid_host(*host)) {
    HttpResponse refused = bare_refusal(400);
    if (request.method == "HEAD") drop_body_for_head(refused);
    co_return refused;
  }
  if (!keyed) {
    auto host = request.header("host");
    if (host && !is_allowed_host(*host, host_names_)) {
      HttpResponse refused = error_response(403, "Host not allowed");
      // This answer returns early and misses the shared apply_cors() call below, so it makes its
      // own.
      apply_cors(request, refused, keyed);
      if (request.method == "HEAD") drop_body_for_head(refused);
      co_return refused;
    }
  }
  // OPTIONS ends here for every path, known or not: it never reaches the route table, the key
  // check or the trace.
  if (request.method == "OPTIONS") co_return preflight_response(request, keyed);

  const std::string_view target = base::kRequestTraceTarget;
  const auto started = std::chrono::steady_clock::now();
  base::log_debug(target, "started processing request method={} uri={} version={}", request.method,
                  request.target, version_text(request.version));

  // What the CORS headers read of the request after routing: its origin.
  const bool is_head = request.method == "HEAD";
  // The request is moved into route(), so whatever is needed afterwards is taken out first: the
  // origin is copied here and the HEAD test made above.
  HttpRequest head;
  if (auto origin = request.header("origin")) head.headers.emplace_back("origin", *origin);
  auto routed = route(std::move(request));
  HttpResponse response = co_await std::move(routed);
  apply_cors(head, response, keyed);
  if (is_head) drop_body_for_head(response);

  // The time runs until the response value is ready; sending it to the client comes later and is
  // not included.
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count();
  base::log_debug(target, "finished processing request latency={} ms status={}", latency,
                  response.status);
  if (response.status >= 500) {
    base::log_error(target, "response failed classification=Status code: {} latency={} ms",
                    response.status, latency);
  }
  co_return response;
}

bool Router::refuses_key(std::string_view method, std::string_view target,
                         std::optional<std::string_view> authorization) const {
  // handle() answers a preflight before the key check.
  if (!key_configured() || method == "OPTIONS") return false;
  // Without a "?" find() gives npos and the whole target is the path; "/api/config?x=1" is matched
  // as "/api/config".
  RouteTable::Match match = table_.match(method, target.substr(0, target.find('?')));
  // A path that exists but lacks the method still counts as refused, because route() checks the
  // key before it answers 405.
  if (match.kind == RouteTable::Match::Kind::NotFound || !match.guarded) return false;
  return api_key_refusal(api_key_, authorization).has_value();
}

asio::awaitable<HttpResponse> Router::route(HttpRequest request) const {
  RouteTable::Match match = table_.match(request.method, request.path());
  if (match.kind == RouteTable::Match::Kind::NotFound) co_return empty_response(404);
  // The order decides the answer: an unknown path gives 404 even without a key, while a wrong
  // method on a guarded path gives 401 until the key is right, and only then 405 with the allowed
  // methods.
  if (match.guarded) {
    if (auto refusal = api_key_refusal(api_key_, request.header("authorization"))) {
      co_return error_response(401, *refusal);
    }
  }
  if (match.kind == RouteTable::Match::Kind::MethodNotAllowed) {
    HttpResponse response = empty_response(405);
    response.set_header("allow", match.allow);
    co_return response;
  }

  // This reference is into the vector, which must not grow while requests are being handled, since
  // growth would move the handlers.
  const Handler& handler = handlers_[match.handler];
  HttpResponse response;
  std::string failure;
  try {
    auto task = handler(std::move(request), std::move(match.params));
    response = co_await std::move(task);
  } catch (const base::ServiceError& error) {
    // The message of a ServiceError reaches the client as it is. For other standard exceptions the
    // text goes only to the log and the client reads kInternalError.
    failure = error.message();
  } catch (const std::exception& error) {
    base::log_error("ormelk::api", "Request handler failed: {}", error.what());
    failure = std::string(kInternalError);
  }
  if (!failure.empty()) co_return error_response(500, failure);
  co_return response;
}

}  // namespace ormelk::api
