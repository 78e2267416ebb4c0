/*
 * Drives one nghttp2 client session over a blocking loopback socket, on the caller's thread and
 * with no thread of its own. Requests, body pieces, resets and window changes are only queued in
 * the session; bytes move when run_until or half_close calls flush. run_until alternates sending
 * and receiving, and nghttp2 calls back into Callbacks, which fills the per-stream replies and
 * draws request bodies from the per-stream uploads. Both maps are keyed by stream id, so several
 * streams can be in progress at once.
 */
#include "support/http2_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ormelk::testing {

namespace {

// Compares without regard to ASCII case. The casts matter because std::tolower is undefined for
// negative char values.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Gives the first match when a field occurs more than once.
std::optional<std::string> Http2Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

// The functions nghttp2 calls during mem_send and mem_recv. user_data is the client that was
// passed when the session was made.
struct Http2Client::Callbacks {
  static Http2Client& of(void* user_data) { return *static_cast<Http2Client*>(user_data); }

  // Runs once per field. Trailers also come as HEADERS frames, so they are appended to the same
  // list as the response's fields.
  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                    std::uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Http2Reply& reply = of(user_data).replies_[frame->hd.stream_id];
    std::string key(reinterpret_cast<const char*>(name), name_size);
    std::string text(reinterpret_cast<const char*>(value), value_size);
    if (key == ":status") {
      reply.status = static_cast<unsigned>(std::stoul(text));
      if (reply.status < 200) reply.status = 0;  // interim answers are not kept
    } else {
      reply.headers.emplace_back(std::move(key), std::move(text));
    }
    return 0;
  }

  static int data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                        const std::uint8_t* data, std::size_t size, void* user_data) {
    of(user_data).replies_[stream_id].body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }

  // A later GOAWAY overwrites what an earlier one left.
  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      of(user_data).goaway_ = true;
      of(user_data).goaway_code_ = frame->goaway.error_code;
      of(user_data).goaway_last_stream_id_ = frame->goaway.last_stream_id;
    }
    return 0;
  }

  // nghttp2 closes a stream once both sides have ended it, or on a reset. A full response to an
  // open()ed request therefore doesn't set closed while our body is unfinished.
  static int stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                          void* user_data) {
    Http2Reply& reply = of(user_data).replies_[stream_id];
    reply.closed = true;
    reply.reset_code = error_code;
    return 0;
  }

  // Copies the next part of the upload into the frame nghttp2 is building. With a length of 16384,
  // a finished body of 20000 bytes goes out as 16384 bytes, then 3616 with the EOF flag.
  static ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buffer,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                           void* user_data) {
    Upload& upload = of(user_data).bodies_[stream_id];
    std::size_t n = std::min(length, upload.data.size() - upload.offset);
    std::memcpy(buffer, upload.data.data() + upload.offset, n);
    upload.offset += n;
    if (upload.offset == upload.data.size()) {
      // NO_END_STREAM keeps the last DATA frame from ending the stream, because the trailers'
      // HEADERS frame has to do that.
      if (upload.end && !upload.trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> nva;
        for (auto& [name, value] : upload.trailers) {
          nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                         reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                         NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
      } else if (upload.end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        // Nothing to send yet, but more may follow: nghttp2 stops asking for this stream until
        // write() resumes it. Returning 0 without EOF would not park it.
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }
};

Http2Client::Http2Client(std::uint16_t port, std::optional<std::uint32_t> initial_window) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd_);
    // The session is still made below, so requests can be queued, but run_until gives false at
    // once unless its condition already holds.
    fd_ = -1;
  }
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::stream_close);
  nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  // Without an initial window the entry count is 0, so the 0 filled in here is not announced and
  // an empty SETTINGS frame goes out.
  nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window.value_or(0)};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, initial_window ? 1 : 0);
}

Http2Client::~Http2Client() {
  nghttp2_session_del(session_);
  if (fd_ >= 0) ::close(fd_);
}

std::int32_t Http2Client::submit(const std::string& method, const std::string& path, Fields fields,
                                 std::optional<std::string> body) {
  Fields all{{":method", method}, {":scheme", "http"}, {":path", path}};
  // Pseudo-header fields must come before the regular ones, so a caller's ":authority" is moved to
  // the front.
  auto authority = std::find_if(fields.begin(), fields.end(),
                                [](const auto& field) { return field.first == ":authority"; });
  if (authority == fields.end()) {
    all.emplace_back(":authority", "127.0.0.1");
  } else {
    all.push_back(*authority);
    fields.erase(authority);
  }
  all.insert(all.end(), fields.begin(), fields.end());
  std::vector<nghttp2_nv> nva;
  for (auto& [name, value] : all) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                   reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::read_body;
  std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                           body ? &provider : nullptr, nullptr);
  // The id is known only after submitting. Filling the upload now is early enough, since read_body
  // first runs in a later flush.
  if (id > 0 && body) bodies_[id] = {std::move(*body), 0, true};
  if (id > 0) replies_[id];
  return id;
}

std::int32_t Http2Client::open(const std::string& method, const std::string& path, Fields fields) {
  std::int32_t id = submit(method, path, std::move(fields), std::string());
  // The empty body serves to attach read_body. Clearing end before any flush keeps the first read
  // from ending the request.
  if (id > 0) bodies_[id].end = false;
  return id;
}

// The bytes are added before the resume, so the next flush finds them when it asks read_body
// again.
void Http2Client::write(std::int32_t stream_id, const std::string& bytes, bool end) {
  Upload& upload = bodies_[stream_id];
  upload.data += bytes;
  upload.end = end;
  nghttp2_session_resume_data(session_, stream_id);
}

void Http2Client::end_with_trailers(std::int32_t stream_id, const std::string& bytes,
                                    Fields trailers) {
  // Set before write() marks the end, so that read_body sees the trailers when it reaches the last
  // byte.
  bodies_[stream_id].trailers = std::move(trailers);
  write(stream_id, bytes, true);
}

// Counts what read_body has given to nghttp2, which doesn't show that the peer has received it.
std::size_t Http2Client::uploaded(std::int32_t stream_id) const {
  auto it = bodies_.find(stream_id);
  return it == bodies_.end() ? 0 : it->second.offset;
}

// A window can be negative, since the peer may lower its initial window after data was sent; hence
// the test for zero or less.
bool Http2Client::held_back(std::int32_t stream_id) const {
  auto it = bodies_.find(stream_id);
  if (it == bodies_.end() || it->second.offset == it->second.data.size()) return false;
  return nghttp2_session_get_stream_remote_window_size(session_, stream_id) <= 0 ||
         nghttp2_session_get_remote_window_size(session_) <= 0;
}

void Http2Client::reset(std::int32_t stream_id) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
}

void Http2Client::open_connection_window(std::int32_t size) {
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, size);
}

void Http2Client::half_close() {
  // Must come first: once half_closed_ is set, flush sends nothing.
  flush();
  ::shutdown(fd_, SHUT_WR);
  half_closed_ = true;
}

std::uint32_t Http2Client::peer_max_concurrent_streams() const {
  return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

// Sends what the session has queued, as far as flow control allows. False means a session or
// socket error.
bool Http2Client::flush() {
  // Counts as success so that run_until goes on reading the peer's frames.
  if (half_closed_) return true;
  for (;;) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    std::size_t sent = 0;
    // The block belongs to nghttp2 and is valid only until the next mem_send, so it is sent whole
    // first. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
    // end the test process.
    while (sent < static_cast<std::size_t>(n)) {
      ssize_t w = ::send(fd_, data + sent, static_cast<std::size_t>(n) - sent, MSG_NOSIGNAL);
      if (w <= 0) return false;
      sent += static_cast<std::size_t>(w);
    }
  }
}

bool Http2Client::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (fd_ < 0 || peer_closed_) return false;
    if (!flush()) {
      peer_closed_ = true;
      // Frames taken in earlier may already satisfy the condition, so a lost connection can still
      // give true.
      return done();
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    // Waits at most 100 ms at a time, so a condition that depends on something other than received
    // frames is checked again soon. With 30 ms left, it waits 30.
    int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    if (ready <= 0) continue;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      peer_closed_ = true;
      return done();
    }
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer),
                                 static_cast<std::size_t>(n)) < 0) {
      peer_closed_ = true;
      return done();
    }
  }
  // The last frames received may have queued answers, such as a SETTINGS acknowledgement or a
  // WINDOW_UPDATE, which would otherwise stay unsent until the next run.
  flush();
  return true;
}

// On a time-out or lost connection the reply holds what has come so far, with closed still false.
// The reference stays valid as other streams are added, because map entries don't move.
const Http2Reply& Http2Client::finish(std::int32_t stream_id, std::chrono::milliseconds timeout) {
  run_until([&] { return replies_[stream_id].closed; }, timeout);
  return replies_[stream_id];
}

Http2Reply Http2Client::request(const std::string& method, const std::string& path, Fields fields,
                                std::optional<std::string> body) {
  std::int32_t id = submit(method, path, std::move(fields), std::move(body));
  // nghttp2 refused the request, so the caller gets an empty reply with status 0.
  if (id <= 0) return {};
  return finish(id);
}

}  // namespace ormelk::testing
