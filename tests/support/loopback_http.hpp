// A small scripted HTTP/1.1 server on 127.0.0.1 for client tests: every
// request is recorded and answered by a handler, one connection per request
// ("Connection: close").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ormelk::testing {

struct LoopbackRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct LoopbackReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Announces the whole body but closes the connection after this many bytes.
  std::optional<std::size_t> cut_after;
  std::chrono::milliseconds delay{0};  // before the answer is sent

  // How the body's end is told: by Content-Length (of `body`, or `length`
  // when set), by chunks, or by closing the connection.
  enum class Framing { Length, Chunked, Close };
  Framing framing = Framing::Length;
  std::optional<std::uint64_t> length;
  // Sent after `body` until it returns false or the client goes away (each
  // call appends the next piece); with it, an endless body.
  std::function<bool(std::string& piece)> more;
  // After the body, keeps the connection open until the client closes it or
  // the server stops.
  bool hold = false;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<LoopbackReply(const LoopbackRequest&)>;
  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Closes the listener (later connections are refused) and waits for the
  // connections in progress.
  void stop();
  std::vector<LoopbackRequest> requests() const;
  // Connections served so far that the client closed before the server
  // ended them (a held one, or one it was still writing to).
  std::size_t left_by_client() const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<LoopbackRequest> requests_;
  std::size_t left_by_client_ = 0;
  std::vector<std::thread> connections_;
};

}  // namespace ormelk::testing
