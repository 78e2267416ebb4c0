// The streams of one HTTP/2 connection, which it alone owns. Anything that
// outlives a callback (a handler, a pump, a grant) keeps a StreamRef and
// looks the stream up again: a stream that has gone, or a later one under
// the same id, is not found, and the result meant for it is dropped.
// Remembers the highest id the client has begun, and lately closed streams
// and skipped ids, a bounded number of each. Used on the connection's
// strand only.
#pragma once

#include "api/http/h2/stream.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

namespace ormelk::api::h2 {

class StreamTable {
 public:
  // A new stream under `id`, which must not be open.
  Stream& open(std::int32_t id, boost::asio::any_io_executor executor);
  Stream* find(std::int32_t id);
  Stream* find(StreamRef ref);
  // Takes the stream out of the table; empty when there was none. Its id is
  // remembered as closed unless the server reset it.
  std::unique_ptr<Stream> take(std::int32_t id);
  // Takes every stream out.
  std::map<std::int32_t, std::unique_ptr<Stream>> take_all() { return std::move(streams_); }

  template <class F>
  void for_each(F&& f) {
    for (auto& [id, stream] : streams_) f(*stream);
  }
  std::size_t size() const { return streams_.size(); }

  // The highest stream id the client has begun, and the ids it skipped.
  std::int32_t last_id() const { return last_id_; }
  void begun(std::int32_t id);
  // What a HEADERS frame on `id`, neither open nor new, refers to.
  enum class Past {
    Closed,   // a stream that ended, or that the client reset: STREAM_CLOSED
    Skipped,  // an id the client never opened: PROTOCOL_ERROR
    // One the server refused or reset, whose frames may still be in flight,
    // or one closed too long ago to be remembered: ignored.
    Unknown,
  };
  Past past(std::int32_t id) const;
  // The server resets an open stream: frames that follow on it are ignored.
  void reset_by_server(std::int32_t id);

 private:
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::uint64_t serial_ = 0;
  std::int32_t last_id_ = 0;
  // The latest streams that closed other than by the server's reset.
  std::deque<std::int32_t> closed_;
  // The latest ranges of ids the client skipped, [first, last].
  std::deque<std::pair<std::int32_t, std::int32_t>> skipped_;
};

}  // namespace ormelk::api::h2
