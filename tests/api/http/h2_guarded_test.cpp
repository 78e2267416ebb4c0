// A callback handed to nghttp2 through guarded<> that throws, while
// nghttp2_session_mem_recv or nghttp2_session_mem_send runs it: no
// exception comes out through the library, which fails with its own
// NGHTTP2_ERR_CALLBACK_FAILURE.
#include "api/http/h2/guarded.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <array>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "api/http/h2/preface.hpp"
#include "support/http2_client.hpp"

namespace ormelk::api::h2 {
namespace {

using testing::raw_frame;

// What the test's callbacks do when called; set per case.
std::function<void()> on_headers;
// Stays empty for a case that throws while headers arrive, so read_body then runs without a hook.
std::function<void()> on_read;

int begin_headers(nghttp2_session*, const nghttp2_frame*, void*) {
  if (on_headers) on_headers();
  return 0;
}

// Gives an empty body in a single call: no bytes written, end of data flagged. If on_read throws,
// neither the flag nor the return value is reached, and guarded<> has to supply the result nghttp2
// sees.
ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t* flags,
                  nghttp2_data_source*, void*) {
  if (on_read) on_read();
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  return 0;
}

// Owns one server session. nghttp2 copies the callback table when the session is created, so the
// table can be deleted straight after.
struct Server {
  nghttp2_session* session = nullptr;
  Server() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, guarded<&begin_headers>);
    nghttp2_session_server_new(&session, callbacks, nullptr);
    nghttp2_session_callbacks_del(callbacks);
  }
  ~Server() { nghttp2_session_del(session); }
  // Returns the number of bytes nghttp2 consumed, or a negative error code.
  ssize_t feed(const std::string& bytes) {
    return nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size());
  }
  // Throws away what the session wants to send. One mem_send call may return only part of the
  // output, so it repeats until 0 (nothing left) or a negative error, which is returned as it is.
  ssize_t drain() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n <= 0) return n;
    }
  }
};

TEST(H2Guarded, AThrowingCallbackFailsTheSessionInsteadOfUnwindingThroughIt) {
  struct Case {
    const char* what;
    std::function<void()> headers;
    std::function<void()> read;
    bool in_send;  // the failure shows in mem_send, else in mem_recv
  };
  // Throwing an int covers what a handler for std::exception alone would let through.
  const Case cases[] = {
      {"a check that fails while a request is received",
       [] { throw std::logic_error("no such move"); }, nullptr, false},
      {"an allocation that fails while a request is received", [] { throw std::bad_alloc(); },
       nullptr, false},
      {"something that is no exception", [] { throw 7; }, nullptr, false},
      {"an allocation that fails while an answer is read", nullptr, [] { throw std::bad_alloc(); },
       true},
  };
  // GET / on stream 1, its header block indexed only.
  const std::string request = std::string(kHttp2Preface) + raw_frame(4, 0, 0, "") +
                              raw_frame(1, 0x5, 1, std::string("\x82\x84\x86\x41\x01z", 6));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    on_headers = c.headers;
    on_read = c.read;
    // A new session for each case, since a callback failure is fatal to the session it happened
    // in.
    Server server;
    ssize_t received = 0;
    ASSERT_NO_THROW(received = server.feed(request));
    if (!c.in_send) {
      EXPECT_EQ(received, NGHTTP2_ERR_CALLBACK_FAILURE);
      continue;
    }
    // With no header hook set the whole request must be consumed; otherwise stream 1 might not be
    // open for the response below.
    ASSERT_EQ(received, static_cast<ssize_t>(request.size()));
    std::array<nghttp2_nv, 1> status{
        {{reinterpret_cast<std::uint8_t*>(const_cast<char*>(":status")),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>("200")), 7, 3, NGHTTP2_NV_FLAG_NONE}}};
    nghttp2_data_provider provider{};
    // Submitting only queues the response; read_body first runs inside drain(), which puts the
    // throw under mem_send.
    provider.read_callback = guarded<&read_body>;
    ASSERT_EQ(nghttp2_submit_response(server.session, 1, status.data(), status.size(), &provider),
              0);
    ssize_t sent = 0;
    ASSERT_NO_THROW(sent = server.drain());
    EXPECT_EQ(sent, NGHTTP2_ERR_CALLBACK_FAILURE);
  }
  // The hooks are globals and would otherwise outlive this test.
  on_headers = nullptr;
  on_read = nullptr;
}

}  // namespace
}  // namespace ormelk::api::h2
