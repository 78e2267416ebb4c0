/*
 * Holds a stream to its life: advance() looks each move up by its target phase and changes the
 * phase only if the move is listed, so a refused one throws and leaves the stream as it was.
 */
#include "api/http/h2/stream.hpp"

#include <stdexcept>
#include <string>

namespace ormelk::api::h2 {

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::Receiving:
      return "receiving";
    case Phase::Queued:
      return "queued";
    case Phase::Handling:
      return "handling";
    case Phase::Answering:
      return "answering";
    case Phase::Draining:
      return "draining";
    case Phase::Refused:
      return "refused";
    case Phase::Closed:
      return "closed";
  }
  return "?";
}

namespace {

// No phase may follow itself, so a repeated advance() throws; from Refused the one way on is
// Closed, and from Closed there is none.
bool allowed(Phase from, Phase to) {
  switch (to) {
    case Phase::Receiving:
      return false;
    case Phase::Queued:
      return from == Phase::Receiving;
    case Phase::Handling:
      return from == Phase::Queued || from == Phase::Receiving;
    case Phase::Answering:
      return from == Phase::Handling || from == Phase::Receiving || from == Phase::Draining;
    case Phase::Draining:
      return from == Phase::Receiving || from == Phase::Handling;
    case Phase::Refused:
      return from == Phase::Receiving || from == Phase::Queued;
    case Phase::Closed:
      return from != Phase::Closed;
  }
  return false;
}

}  // namespace

void Stream::advance(Phase next) {
  if (!allowed(phase_, next)) {
    throw std::logic_error(std::string("HTTP/2 stream cannot go from ") + phase_name(phase_) +
                           " to " + phase_name(next));
  }
  phase_ = next;
}

// Until the first call wake() does nothing. The reference is to the stream's own member, so a pump
// that may outlive the stream must copy the pointer.
const std::shared_ptr<boost::asio::steady_timer>& Stream::wake_timer() {
  if (!wake_timer_) wake_timer_ = std::make_shared<boost::asio::steady_timer>(executor_);
  return wake_timer_;
}

}  // namespace ormelk::api::h2
