// A small blocking HTTP/1.1 client for tests against a server on 127.0.0.1:
// whole replies (Content-Length, chunked or up to the close) and streamed
// bodies read until a text has arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ormelk::testing {

struct HttpReply {
  unsigned status = 0;                                       // 0 when no reply arrived
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;                                          // de-chunked

  // The first value of a header (name in any case).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// One connection. Reads time out after `timeout` each (then give what came).
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes);
  // Sends one request. `headers` are whole lines without CRLF ("Origin: x");
  // a Host header is added unless one is given; a body gets Content-Length.
  void send_request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers = {}, const std::string& body = {},
                    bool close = false);
  // Reads one reply; `head_request` says it has no body.
  HttpReply read_reply(bool head_request = false);
  // Raw bytes: reads until `needle` is among them (true) or the peer closed
  // or the time-out passed (false).
  bool read_until(const std::string& needle);
  // The same with a test over everything received so far.
  bool read_until(const std::function<bool(const std::string&)>& done);
  // Reads until the peer closes; true when it did within the time-out.
  bool read_to_close();
  // Reads what arrives for up to `wait`; true once the peer has closed or
  // reset the connection (a reset after its close is taken as the close).
  bool closed_within(std::chrono::milliseconds wait);
  const std::string& received() const { return buffer_; }

 private:
  bool read_more();

  int fd_ = -1;
  std::string buffer_;
  std::size_t consumed_ = 0;  // bytes of buffer_ taken by read_reply
  bool peer_closed_ = false;
};

// One request on a fresh connection ("Connection: close").
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::string>& headers = {}, const std::string& body = {});

}  // namespace ormelk::testing
