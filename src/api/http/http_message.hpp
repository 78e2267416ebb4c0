// The request and response values that handlers and layers work on.
//
// Kept free of Beast so that routing, checks and readers are plain functions;
// the connection code converts to and from the wire. A streamed response
// (event stream) carries a BodyStream instead of a fixed body, a large
// answer of known length a BodySource.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/stop_signal.hpp"

namespace ormelk::api {

class BodyStream;  // body_stream.hpp
class BodySource;  // body_stream.hpp

// Watches a request's client on a connection's behalf. Its calls are made
// on the connection's executor while the request is handled; start() may
// be called any number of times and gives the same signal each time.
class ClientWatch {
 public:
  virtual ~ClientWatch() = default;
  virtual std::shared_ptr<const runtime::StopSignal> start() = 0;
  // Starts the watch and completes once the client has gone away, or when
  // the wait is cancelled.
  virtual boost::asio::awaitable<void> until_gone() = 0;
  // A handler that waits without a bound of its own (for an AI permit)
  // parks its connection meanwhile: it then counts as waiting for its
  // client, so the server may close it to make room for other clients,
  // which counts as the client going away.
  virtual void park(bool parked) = 0;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive ASCII comparison of header names and tokens.
bool iequals(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string method;  // "GET", ... as sent
  std::string target;  // path and query as sent
  unsigned version = 11;
  HeaderList headers;  // in arrival order, names as sent
  std::string body;
  bool body_too_large = false;  // the body exceeded kMaxBodyBytes and was not read
  // Set by the connection once the client has gone away while the request
  // is handled, where the connection learns that anyway (an HTTP/2 stream's
  // reset); null otherwise.
  std::shared_ptr<const runtime::StopSignal> client_gone;
  // Set by a connection that watches its client only when asked (HTTP/1.1,
  // where watching costs a wait on the socket per request).
  std::shared_ptr<ClientWatch> client_watch;

  // The signal set once the client has gone away while the request is
  // handled; null when nothing can tell. A handler that may run long (a
  // search) asks for it when that work starts, on the handler's own
  // executor; the first call starts the watch.
  std::shared_ptr<const runtime::StopSignal> watch_client() const;

  std::string_view path() const;   // target before '?'
  std::string_view query() const;  // after '?', empty when none
  // First value of a header, names compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  std::shared_ptr<BodyStream> stream;  // set for streamed bodies
  // Set for a body of known length made as it is sent; `body` is empty then.
  std::shared_ptr<BodySource> source;

  std::optional<std::string_view> header(std::string_view name) const;
  void set_header(std::string name, std::string value);  // replaces
  void add_header(std::string name, std::string value);  // appends
};

// Body builders. JSON is compact; invalid UTF-8 is replaced, never sent.
HttpResponse json_response(unsigned status, const nlohmann::json& value);
HttpResponse json_response(unsigned status, const nlohmann::ordered_json& value);
// A body that is already compact JSON text (base::JsonWriter), with the same
// headers as json_response.
HttpResponse json_text_response(unsigned status, std::string json);
// {"error": text} with content type application/json.
HttpResponse error_response(unsigned status, std::string_view text);
// Plain text ("text/plain; charset=utf-8"), as the request readers answer.
HttpResponse text_response(unsigned status, std::string text);
HttpResponse empty_response(unsigned status);

// The largest request body a handler reads.
inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kInternalError = "Internal error";

}  // namespace ormelk::api
