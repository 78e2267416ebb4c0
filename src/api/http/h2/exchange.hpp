// The parts of a stream's exchange that the nghttp2 callbacks of a Session
// call into: what is dropped of a stream past Receiving, its body rate, and
// the data source of its answer. Internal to the session; on its strand.
#pragma once

#include "api/http/h2/session.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <nghttp2/nghttp2.h>

namespace ormelk::api::h2 {

struct Exchange {
  // Drops `size` bytes that came for a stream past Receiving: up to a
  // bound its window reopens, so a client that sends its whole body before
  // it reads still sees the answer; past it the stream is reset.
  static void drop(Session& session, Stream& stream, std::size_t size);
  // Begins to judge the stream's body by the body rate, from now.
  static void start_rate(Session& session, Stream& stream);
  // nghttp2's read of the stream's answer (its data source).
  static ssize_t read(Session& session, Stream& stream, std::uint8_t* buffer, std::size_t length,
                      std::uint32_t* flags);
  static ssize_t read_callback(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                               std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                               void* user_data);

  // What a handler or a pump, which outlive callbacks, may do: find their
  // stream again (none once it has gone or the session has ended) and have
  // its answer's data asked for again.
  static Stream* find(Session& session, StreamRef ref);
  static void resume(Session& session, std::int32_t id);
  static std::uint32_t& pumps(Session& session) { return session.pumps_; }
  // A piece of a streamed answer was added to `out`: it is held for the
  // client until taken.
  static void hold_unsent(Session& session, Stream& stream, std::size_t bytes) {
    session.hold_unsent(stream, bytes);
  }
  // Runs the router for a stream and hands its answer to it.
  static boost::asio::awaitable<void> serve(std::shared_ptr<Session> self, StreamRef ref,
                                            HttpRequest request,
                                            runtime::AsyncSemaphore::Permit permit);

  // Lowers one of the session's counts, raised by whoever started the task
  // that holds it, when that task ends, however it ends.
  struct Lowered {
    Session& session;
    std::uint32_t& count;
    ~Lowered();
  };
};

}  // namespace ormelk::api::h2
