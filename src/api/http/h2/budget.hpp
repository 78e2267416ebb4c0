// What the HTTP/2 connections of one server may hold beside the bytes that
// every connection's Accounts count (api/http/budget.hpp): the streams that
// wait to be handled and the handlers that run, and each connection's share
// of the bodies and answers the server holds.
#pragma once

#include "api/http/budget.hpp"
#include "runtime/semaphore.hpp"

#include <cstddef>
#include <memory>

namespace ormelk::api::h2 {

using ::ormelk::api::Account;
using ::ormelk::api::BytePool;
using ::ormelk::api::Reservation;

struct HoldLimits {
  // Request bodies of one connection given credit to arrive whole, and
  // those received and not yet taken by their handlers. The first window
  // of each stream (64 KiB) is charged as the stream begins its body,
  // whatever the connection holds; a stream whose body is larger is given
  // the rest only once it fits whole beside the other credit of its
  // connection.
  std::size_t body_bytes_per_connection = 4 * 1024 * 1024;
  // Answers of one connection that its client has not taken, with a share
  // for each running handler: no new handler starts while it holds more
  // (one that holds none always starts one).
  std::size_t answer_bytes_per_connection = 2 * 1024 * 1024;
  // Handlers one connection runs at once (those of streams its client has
  // reset included) and answers made as they are sent that it sends at once
  // together: its further streams wait their turn.
  std::size_t handlers_per_connection = 8;
  // Handlers running over all connections, counted until their work has
  // ended even where their client has gone.
  std::size_t handlers = 32;
  // Streams received and not handled yet over all connections; past it a
  // new stream is refused (REFUSED_STREAM), which a client may retry.
  std::size_t waiting_streams = 4096;
};

// The server's bounds on streams and handlers, shared by all its HTTP/2
// connections (which may outlive the server).
struct ServerBudget {
  explicit ServerBudget(const HoldLimits& limits = {})
      : limits(limits),
        waiting(std::make_shared<BytePool>(limits.waiting_streams)),
        handlers(limits.handlers) {}

  const HoldLimits limits;
  const std::shared_ptr<BytePool> waiting;  // streams, one each
  const runtime::AsyncSemaphore handlers;

  std::size_t handlers_running() const { return limits.handlers - handlers.available(); }
};

}  // namespace ormelk::api::h2
