/*
 * Accepts loopback connections on one thread and answers each on a thread of its own, with the
 * reply the handler returns. stop writes one byte to the wake_ pipe, which the accept loop and the
 * held connections poll; nobody reads that byte, so it wakes all of them. mu_ guards the recorded
 * requests, the count of clients that left and the list of threads.
 */
#include "support/loopback_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace ormelk::testing {
namespace {

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads up to the blank line and ignores whatever body bytes came with it. Gives nullopt when the
// client closes early, the head grows past 64 KiB, or the first line lacks two spaces.
std::optional<LoopbackRequest> read_request(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || head.size() > 65536) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  LoopbackRequest request;
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4.
  std::size_t a = first.find(' '), b = first.rfind(' ');
  if (a == std::string::npos || b <= a) return std::nullopt;
  request.method = first.substr(0, a);
  request.path = first.substr(a + 1, b - a - 1);
  std::size_t at = line_end + 2;
  while (true) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    std::string line = head.substr(at, end - at);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      std::size_t value = line.find_first_not_of(' ', colon + 1);
      // A repeated name keeps its last value.
      request.headers[name] = value == std::string::npos ? "" : line.substr(value);
    }
    at = end + 2;
  }
  return request;
}

}  // namespace

// The port is left 0, so the system picks one and getsockname reads it back. The thread starts
// last, when the descriptors it polls are ready.
LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("loopback server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // Held connections poll the pipe, so it is closed only after stop has joined them.
  stop();
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void LoopbackHttpServer::stop() {
  // The acceptor is joined first: after that nothing polls the listener or adds to connections_. A
  // second call finds no joinable thread and skips this.
  if (acceptor_.joinable()) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    acceptor_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  std::vector<std::thread> running;
  {
    // The threads are taken out under the lock but joined without it, since serve locks mu_ itself
    // and would otherwise never finish.
    std::lock_guard lock(mu_);
    running.swap(connections_);
  }
  for (auto& t : running) t.join();
}

std::vector<LoopbackRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t LoopbackHttpServer::left_by_client() const {
  std::lock_guard lock(mu_);
  return left_by_client_;
}

void LoopbackHttpServer::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so a connection still queued when stop is called is not served.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackHttpServer::serve(int fd) {
  using Framing = LoopbackReply::Framing;
  bool client_left = false;
  if (auto request = read_request(fd)) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(*request);
    }
    // Called without mu_ and possibly from several connection threads at once, so state a handler
    // shares needs its own lock.
    LoopbackReply reply = handler_(*request);
    std::this_thread::sleep_for(reply.delay);
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.framing == Framing::Length) {
      head +=
          "Content-Length: " + std::to_string(reply.length.value_or(reply.body.size())) + "\r\n";
    } else if (reply.framing == Framing::Chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    }
    head += "Connection: close\r\n\r\n";
    // One piece of the body as the framing sends it.
    auto send_piece = [&](const std::string& piece) {
      // An empty chunk would read as size 0, the end of a chunked body, so nothing is sent. Five
      // bytes go out as "5\r\nhello\r\n".
      if (piece.empty()) return true;
      if (reply.framing != Framing::Chunked) return send_all(fd, piece.data(), piece.size());
      char size[32];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      return send_all(fd, size, static_cast<std::size_t>(n)) &&
             send_all(fd, piece.data(), piece.size()) && send_all(fd, "\r\n", 2);
    };
    // With a body of 11 bytes and cut_after 4, the head still announces 11 by default, but 4 are
    // sent.
    std::size_t body = std::min(reply.body.size(), reply.cut_after.value_or(reply.body.size()));
    bool sent = send_all(fd, head.data(), head.size()) && send_piece(reply.body.substr(0, body));
    if (sent && reply.more) {
      std::string piece;
      while (sent) {
        piece.clear();
        // Whatever the last call put into piece is dropped when it returns false.
        if (!reply.more(piece)) break;
        sent = send_piece(piece);
      }
    }
    // A cut body gets no final chunk, so the client can see that it is incomplete.
    if (sent && reply.framing == Framing::Chunked && !reply.cut_after) {
      sent = send_all(fd, "0\r\n\r\n", 5);
    }
    // A failed write is taken as the client having gone.
    client_left = !sent;
    if (sent && reply.hold) {
      // Until the client closes (a read of 0 or an error) or stop().
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      char scratch[256];
      // A poll interrupted by a signal goes round again. Bytes the client sends meanwhile are read
      // and dropped.
      while (::poll(fds, 2, -1) >= 0 || errno == EINTR) {
        // The client's side first: a client that closed before stop() was
        // called has left, even when both are ready in the same poll.
        if (fds[0].revents != 0 && ::recv(fd, scratch, sizeof scratch, 0) <= 0) {
          client_left = true;
          break;
        }
        if (fds[1].revents != 0) break;
      }
    }
  }
  if (client_left) {
    std::lock_guard lock(mu_);
    ++left_by_client_;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace ormelk::testing
