// One request/response exchange of an HTTP/2 connection. Its life is one
// Phase, moved on only by advance(), which refuses a move the life does not
// have:
//
//   Receiving -> Queued -> Handling -> Answering -> Closed
//   Receiving -> Handling    (refused from its HEADERS by the router)
//   Receiving | Handling -> Draining -> Answering   (answered before its
//        request ended: what more the client sends is dropped)
//   Receiving -> Answering   (refused by the connection, request whole)
//   Receiving | Queued -> Refused   (reset REFUSED_STREAM before its
//        handler: the client may send it again)
//   any -> Closed            (answered, reset, or the connection gone)
//
// Past Receiving nothing the client still sends is kept.
//
// A Stream is owned by its connection's StreamTable alone; the handler and
// the pumps of its answer hold its StreamRef and find it again there. What
// it holds of the server's bounds is in Reservations, given back when it
// goes.
#pragma once

#include "api/http/body_rate.hpp"
#include "api/http/body_stream.hpp"
#include "api/http/h2/budget.hpp"
#include "api/http/http_message.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/stop_signal.hpp"

namespace ormelk::api::h2 {

enum class Phase {
  Receiving,  // its request arrives
  Queued,     // its request is whole and waits for a handler
  Handling,   // its handler runs
  Answering,  // its answer is submitted and being sent
  Draining,   // answered while its request still arrives: the rest is dropped
  Refused,    // reset before its handler ran; what more comes is dropped
  Closed,     // nghttp2 closed it, or its connection ended
};

const char* phase_name(Phase phase);

// Where a body that arrives stands with its credit, while Receiving.
enum class Credit {
  None,         // no body arrives (none, or it has stopped)
  FirstWindow,  // it arrives within its first window
  HeldBack,     // its first window is used up: it waits for credit
  Granted,      // it holds credit for its whole body and arrives
};

// Which stream, across the life of a connection: the id with a serial
// number no other stream of the connection has had.
struct StreamRef {
  std::int32_t id = 0;
  std::uint64_t serial = 0;
};

class Stream {
 public:
  Stream(StreamRef ref, boost::asio::any_io_executor executor)
      : executor_(std::move(executor)), ref_(ref) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  StreamRef ref() const { return ref_; }
  std::int32_t id() const { return ref_.id; }
  Phase phase() const { return phase_; }
  bool is(Phase phase) const { return phase_ == phase; }
  // Moves to `next`; throws std::logic_error for a move its life has not.
  void advance(Phase next);

  HttpRequest request;
  std::size_t header_bytes = 0;    // counted as name + value + 32 per field
  bool oversized_headers = false;  // its fields passed the header bound
  bool request_ended = false;      // the client's side has ended (END_STREAM)
  bool head = false;               // a HEAD request: its answer has no body
  bool reset_by_server = false;    // the server sent its RST_STREAM

  // Counted among the server's waiting streams until it is handled.
  Reservation waiting;
  // Its body: the credit it was given to arrive (its first window, then
  // credit for the whole body it announced), then the bytes held for its
  // handler.
  Reservation body_credit;
  Credit credit = Credit::None;
  std::size_t unconsumed = 0;         // received bytes whose window is not yet reopened
  std::size_t body_wanted = 0;        // the credit that lets its whole body arrive
  std::optional<BodyRateCheck> rate;  // while its body arrives with window open
  std::size_t dropped = 0;            // bytes dropped while Draining

  // The handler's share of the held answers, then the answer's bytes its
  // client has not taken (`out` from `offset`).
  Reservation answer;
  std::size_t counted_unsent = 0;  // of `out`, counted among the connection's unsent bytes
  // Set when the stream closes: a handler still running learns its client
  // has gone.
  std::shared_ptr<runtime::StopSignal> gone = std::make_shared<runtime::StopSignal>();

  // Answer bytes not yet taken by nghttp2: the whole fixed body, or the
  // pieces of a streamed body or a source.
  std::string out;
  std::size_t offset = 0;
  std::shared_ptr<BodyStream> body;    // a streamed answer
  std::shared_ptr<BodySource> source;  // an answer made as it is sent
  std::uint64_t source_left = 0;       // bytes the source still owes
  bool wanted = false;                 // nghttp2 asked for data not there yet
  bool failed = false;                 // the source broke its announced size
  bool body_ended = false;             // no more pieces will come
  bool counted_source = false;         // among the connection's sources being sent
  // What wakes the pump of its answer; shared with it, so it may outlive
  // the stream. Made when first asked for: most streams never need it.
  const std::shared_ptr<boost::asio::steady_timer>& wake_timer();
  void wake() {
    if (wake_timer_) wake_timer_->cancel();
  }

  std::size_t unsent() const { return out.size() - offset; }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<boost::asio::steady_timer> wake_timer_;
  StreamRef ref_;
  Phase phase_ = Phase::Receiving;
};

}  // namespace ormelk::api::h2
