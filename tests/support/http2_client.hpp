// A small blocking HTTP/2 client (cleartext, prior knowledge) for tests
// against a server on 127.0.0.1: several streams on one connection, replies
// gathered per stream, resets and GOAWAY recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace ormelk::testing {

struct Http2Reply {
  unsigned status = 0;                                       // 0 until the headers came
  std::vector<std::pair<std::string, std::string>> headers;  // without ":status"
  std::string body;
  bool closed = false;           // the stream has ended
  std::uint32_t reset_code = 0;  // the error code it ended with (0: NO_ERROR)

  std::optional<std::string> header(std::string_view name) const;
};

class Http2Client {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  // `initial_window`: the SETTINGS_INITIAL_WINDOW_SIZE it announces (0: the
  // server may send no DATA until a WINDOW_UPDATE); nghttp2's default when none.
  explicit Http2Client(std::uint16_t port,
                       std::optional<std::uint32_t> initial_window = std::nullopt);
  ~Http2Client();
  Http2Client(const Http2Client&) = delete;
  Http2Client& operator=(const Http2Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Queues a request; gives its stream id. ":authority" is 127.0.0.1 unless
  // `fields` hold one; a body is sent as DATA frames.
  std::int32_t submit(const std::string& method, const std::string& path, Fields fields = {},
                      std::optional<std::string> body = std::nullopt);
  // Opens a request whose body the test sends piece by piece with write().
  std::int32_t open(const std::string& method, const std::string& path, Fields fields = {});
  // Queues more of an open()ed body; `end` ends it.
  void write(std::int32_t stream_id, const std::string& bytes, bool end = false);
  // Queues the rest of an open()ed body and ends the request with trailers.
  void end_with_trailers(std::int32_t stream_id, const std::string& bytes, Fields trailers);
  // The body bytes of a stream handed to the connection so far.
  std::size_t uploaded(std::int32_t stream_id) const;
  // Whether the stream has body bytes queued that its flow-control window
  // (stream or connection) does not let out.
  bool held_back(std::int32_t stream_id) const;
  // Resets a stream (CANCEL).
  void reset(std::int32_t stream_id);
  // Opens the connection's window to `size` bytes (a WINDOW_UPDATE on
  // stream 0); the streams' windows are the initial window.
  void open_connection_window(std::int32_t size);
  // Ends the client's side of the connection (shutdown SHUT_WR): nothing
  // more is sent; the client still reads.
  void half_close();

  // Exchanges frames until `done` holds (true), or the peer closed or the
  // time-out passed (false).
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Runs until the stream has ended; its reply.
  const Http2Reply& finish(std::int32_t stream_id,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // One request, run to its end.
  Http2Reply request(const std::string& method, const std::string& path, Fields fields = {},
                     std::optional<std::string> body = std::nullopt);

  const Http2Reply& reply(std::int32_t stream_id) { return replies_[stream_id]; }
  bool goaway_received() const { return goaway_; }
  std::uint32_t goaway_code() const { return goaway_code_; }
  // The last stream id of the GOAWAY: the streams above it were not
  // processed, and may be sent again on a new connection.
  std::int32_t goaway_last_stream_id() const { return goaway_last_stream_id_; }
  bool peer_closed() const { return peer_closed_; }
  // The server's SETTINGS_MAX_CONCURRENT_STREAMS once its SETTINGS came.
  std::uint32_t peer_max_concurrent_streams() const;

  struct Callbacks;

 private:
  bool flush();

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Http2Reply> replies_;
  struct Upload {
    std::string data;
    std::size_t offset = 0;
    bool end = true;
    Fields trailers = {};  // sent after the body, ending the request
  };
  std::map<std::int32_t, Upload> bodies_;
  bool goaway_ = false;
  std::uint32_t goaway_code_ = 0;
  std::int32_t goaway_last_stream_id_ = 0;
  bool peer_closed_ = false;
  bool half_closed_ = false;
};

// One HTTP/2 frame as it goes on the wire: the 9-byte head, then `payload`.
inline std::string raw_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                             std::string_view payload) {
  std::string out;
  const std::size_t n = payload.size();
  out += {static_cast<char>(n >> 16),
          static_cast<char>(n >> 8),
          static_cast<char>(n),
          static_cast<char>(type),
          static_cast<char>(flags),
          static_cast<char>(stream >> 24),
          static_cast<char>(stream >> 16),
          static_cast<char>(stream >> 8),
          static_cast<char>(stream)};
  out += payload;
  return out;
}

}  // namespace ormelk::testing
