// The service's whole router (build_router) over the in-memory store, served
// in-process on 127.0.0.1, with a raw HTTP/1.1 client for the tests that
// drive it over sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "api/routes/build_router.hpp"
#include "config/file.hpp"
#include "ephemeral/store.hpp"
#include "support/live_server.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::api::routes_test {

// A client connection speaking raw HTTP/1.1.
class Client {
 public:
  // A failed connect only records a test failure. The object stays usable, and later sends and
  // reads on it then fail and give empty text.
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ADD_FAILURE() << "connect failed";
    }
    // Bounds each recv at 10 seconds, so a server that neither answers nor closes makes read_some
    // return false instead of hanging the test.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Client() { ::close(fd_); }

  // Loops because send may take only part of the bytes. An error returns silently, so the caller
  // notices it by the missing answer; MSG_NOSIGNAL keeps a closed peer from killing the test
  // process with SIGPIPE.
  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Reads until `needle` has arrived (or the peer closed); gives all so far.
  std::string read_until(const std::string& needle) {
    // The search covers everything received on this connection, since received_ is never cleared.
    // Text that came with an earlier answer therefore matches at once.
    while (received_.find(needle) == std::string::npos) {
      if (!read_some()) break;
    }
    return received_;
  }
  // Ends when the peer closes or the receive timeout passes, so on a kept-alive connection it
  // waits out the full 10 seconds.
  std::string read_all() {
    while (read_some()) {
    }
    return received_;
  }
  // Ends the sending side, as a client that has gone away; answers still arrive.
  void close_sending() { ::shutdown(fd_, SHUT_WR); }
  bool read_some() {
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

struct Reply {
  unsigned status = 0;
  std::string head;
  std::string body;
  // Matches one whole header line, case included. The status line can't match, because no line
  // break precedes it.
  bool has(const std::string& header_line) const {
    return head.find("\r\n" + header_line + "\r\n") != std::string::npos;
  }
};

inline Reply parse_reply(const std::string& raw) {
  Reply reply;
  auto end = raw.find("\r\n\r\n");
  // Keeps the line break after the last header, which Reply::has needs to find that header too.
  reply.head = raw.substr(0, end + 2);
  reply.body = end == std::string::npos ? "" : raw.substr(end + 4);
  // "HTTP/1.1 " is nine characters, so "HTTP/1.1 404 Not Found" gives 404. An empty or very short
  // answer leaves the status at 0.
  if (raw.size() > 12) reply.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
  return reply;
}

class ServerTest : public ::testing::Test {
 protected:
  // Must run before request(), since port_ is 0 until the server is up. The config file is written
  // first, so it exists when the router is built.
  void start(std::optional<std::string> api_key = std::nullopt) {
    config_path_ = dir_ / "config.toml";
    config::save_config(config_path_, config::default_config());
    AppState state{
        config_path_,
        api_key,
        app_events_,
        ai_events_,
        ai::AiTaskQueue{},
        store::SessionStore::ephemeral(std::make_shared<ephemeral::EphemeralStore>(100, 1000))};
    live_.emplace(std::make_shared<const Router>(
        build_router(std::move(state), HostNames{"127.0.0.1", "testhost"})));
    port_ = live_->port();
  }

  // Opens a new connection per call and asks for it to be closed, which is what lets read_all end
  // promptly. `extra` holds complete header lines, each with its own line break.
  Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& extra = "") {
    Client client(port_);
    // Host 127.0.0.1 unless `extra` names one (a request has one Host).
    const bool has_host =
        extra.rfind("Host: ", 0) == 0 || extra.find("\r\nHost: ") != std::string::npos;
    std::string text =
        method + " " + target + " HTTP/1.1\r\n" + (has_host ? "" : "Host: 127.0.0.1\r\n") + extra;
    // A POST or PUT without a body still states a length of 0.
    if (!body.empty() || method == "POST" || method == "PUT") {
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "Connection: close\r\n\r\n" + body;
    client.send(text);
    return parse_reply(client.read_all());
  }
  Reply json(const std::string& method, const std::string& target, const std::string& body) {
    return request(method, target, body, "Content-Type: application/json\r\n");
  }

  // Declared before live_, so it is destroyed after it: the server goes first, then the directory
  // with its config file.
  testing::TempDir dir_;
  std::filesystem::path config_path_;
  AppEventChannel app_events_ =
      runtime::make_broadcast<model::SharedAppEvent>(model::kEventChannelCapacity);
  AiEventChannel ai_events_ =
      runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity);
  std::optional<testing::LiveServer> live_;
  std::uint16_t port_ = 0;
};

}  // namespace ormelk::api::routes_test
