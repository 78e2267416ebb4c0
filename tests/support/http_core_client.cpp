/*
 * Talks HTTP/1.1 over one blocking loopback socket and parses replies out of a buffer that grows
 * for the life of the connection. send_request builds the text and send writes it; the reading
 * methods take their bytes through read_more, apart from closed_within, which polls and receives
 * by itself. read_reply starts at consumed_ and moves it past the reply it has parsed, so the next
 * call goes on with the next reply. Nothing is erased from buffer_, so received() still shows
 * replies already taken.
 */
#include "support/http_core_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace ormelk::testing {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// Only the wanted name is lowered here, because read_reply stores the names in lower case.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

// A header sent twice has two entries, so a test can tell a repeated one from a single one.
std::size_t HttpReply::header_count(std::string_view name) const {
  const std::string wanted = lower(name);
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& field) { return field.first == wanted; }));
}

// fd_ is set only once the connection stands. After a failure it stays -1, connected() is false,
// and sending and reading return at once.
HttpConnection::HttpConnection(std::uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return;
  }
  timeval tv{};
  // Splits the milliseconds into the two fields of timeval: 1500 ms becomes 1 s and 500000 us. A
  // time-out of 0 would mean no limit to the socket.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  fd_ = fd;
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
    // an error here instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void HttpConnection::send_request(const std::string& method, const std::string& target,
                                  const std::vector<std::string>& headers, const std::string& body,
                                  bool close) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = std::any_of(headers.begin(), headers.end(), [](const std::string& line) {
    return lower(line).starts_with("host:");
  });
  if (!has_host) text += "Host: 127.0.0.1\r\n";
  for (const auto& line : headers) text += line + "\r\n";
  // POST and PUT state a length even when the body is empty, so "Content-Length: 0" is sent for
  // them.
  if (!body.empty() || method == "POST" || method == "PUT") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (close) text += "Connection: close\r\n";
  text += "\r\n";
  text += body;
  send(text);
}

// False covers a close, a time-out and an error alike; only a recv of 0 sets peer_closed_, which
// is how read_to_close tells them apart.
bool HttpConnection::read_more() {
  if (fd_ < 0 || peer_closed_) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
  if (n == 0) peer_closed_ = true;
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool HttpConnection::read_until(const std::string& needle) {
  // The search begins at consumed_, so text in a reply already taken by read_reply does not match.
  while (buffer_.find(needle, consumed_) == std::string::npos) {
    if (!read_more()) return false;
  }
  return true;
}

// The test is called before the first read and gets the whole buffer, including replies already
// taken.
bool HttpConnection::read_until(const std::function<bool(const std::string&)>& done) {
  while (!done(buffer_)) {
    if (!read_more()) return false;
  }
  return true;
}

bool HttpConnection::read_to_close() {
  while (read_more()) {
  }
  return peer_closed_;
}

bool HttpConnection::closed_within(std::chrono::milliseconds wait) {
  // The end is fixed once, so data that keeps arriving does not prolong the wait.
  const auto end = std::chrono::steady_clock::now() + wait;
  while (fd_ >= 0 && !peer_closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd watched{fd_, POLLIN, 0};
    if (left.count() < 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    // An error counts as the close here, unlike in read_more, where a reset leaves peer_closed_
    // false.
    if (n <= 0) {
      peer_closed_ = true;
    } else {
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  return peer_closed_;
}

HttpReply HttpConnection::read_reply(bool head_request) {
  HttpReply reply;
  std::size_t head_end;
  // If the head stays incomplete, the reply goes back with status 0 and consumed_ is left where it
  // was.
  while ((head_end = buffer_.find("\r\n\r\n", consumed_)) == std::string::npos) {
    if (!read_more()) return reply;
  }
  // A view into buffer_, valid only until the next read_more, whose append may move the storage.
  // The header fields are therefore copied out first, and the body is addressed by the index pos.
  std::string_view head(buffer_.data() + consumed_, head_end - consumed_);
  std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9, so the line needs at
  // least 12.
  if (status_line.size() >= 12) reply.status = std::stoul(std::string(status_line.substr(9, 3)));
  // The head ends before the blank line, so its last field has no CRLF after it: the search gives
  // npos, the rest is taken as the line, and the loop ends.
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    reply.headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  std::size_t pos = head_end + 4;

  // These replies end with their head even when they state a Content-Length; waiting for that body
  // would block until the time-out.
  const bool no_body =
      head_request || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
  auto encoding = reply.header("transfer-encoding");
  auto length = reply.header("content-length");
  if (no_body) {
    consumed_ = pos;
  } else if (encoding && lower(*encoding).find("chunked") != std::string::npos) {
    while (true) {
      std::size_t size_end;
      while ((size_end = buffer_.find("\r\n", pos)) == std::string::npos) {
        if (!read_more()) return reply;
      }
      // The size is hexadecimal, so "10" means 16 bytes. For "5\r\nhello\r\n", pos moves past the
      // size line, the loop waits for 5 + 2 bytes, and pos then skips the data with its CRLF. The
      // chunk of size 0 adds nothing and ends the body.
      std::size_t size = std::stoul(buffer_.substr(pos, size_end - pos), nullptr, 16);
      pos = size_end + 2;
      while (buffer_.size() < pos + size + 2) {
        if (!read_more()) return reply;
      }
      reply.body.append(buffer_, pos, size);
      pos += size + 2;
      if (size == 0) break;
    }
    consumed_ = pos;
  } else if (length) {
    std::size_t size = std::stoul(*length);
    while (buffer_.size() < pos + size) {
      if (!read_more()) break;
    }
    // After a close or time-out this is the part that came, and the min below keeps consumed_
    // inside the buffer.
    reply.body = buffer_.substr(pos, size);
    consumed_ = std::min(buffer_.size(), pos + size);
  } else {
    // With neither a length nor chunks, the body runs until the peer closes or a read times out.
    while (read_more()) {
    }
    reply.body = buffer_.substr(pos);
    consumed_ = buffer_.size();
  }
  return reply;
}

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::string>& headers, const std::string& body) {
  HttpConnection connection(port);
  connection.send_request(method, target, headers, body, true);
  return connection.read_reply(method == "HEAD");
}

}  // namespace ormelk::testing
