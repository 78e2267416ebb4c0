// What the HTTP/2 connections of one server may hold on behalf of clients:
// request bodies received but not yet taken by their handlers, answers made
// whole but not yet taken by their clients, the streams that wait to be
// handled and the handlers that run.
//
// Bytes are charged only through a Reservation, which gives them back to
// its connection's Account and to the server's BytePool at once when it is
// destroyed or shrunk. Room that others wait for goes to the oldest waiter
// first; a waiter asks for all it needs at once, so that what it was given
// lets it finish. BytePool and Account are thread-safe; a Reservation
// belongs to one owner at a time.
#pragma once

#include "runtime/semaphore.hpp"

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace ormelk::api::h2 {

struct HoldLimits {
  // Request bodies of one connection that were given window to arrive, and
  // those received and not yet taken by their handlers. A stream whose body
  // comes in more than its first window is given the rest only once it fits
  // whole; until then only that first window (64 KiB) is in flight for it.
  std::size_t body_bytes_per_connection = 4 * 1024 * 1024;
  // Whole answers of one connection that its client has not taken, with a
  // share for each running handler: no new handler starts while it holds
  // more (one that holds none always starts one).
  std::size_t answer_bytes_per_connection = 2 * 1024 * 1024;
  // Handlers one connection runs at once (those of streams its client has
  // reset included) and answers made as they are sent that it sends at once
  // together: its further streams wait their turn.
  std::size_t handlers_per_connection = 8;
  // The same over every HTTP/2 connection of the server.
  std::size_t body_bytes = 64 * 1024 * 1024;
  std::size_t answer_bytes = 64 * 1024 * 1024;
  // Handlers running over all connections, counted until their work has
  // ended even where their client has gone, and while the answer they made
  // waits for room among the held answers.
  std::size_t handlers = 32;
  // Streams received and not handled yet over all connections; past it a
  // new stream is refused (REFUSED_STREAM), which a client may retry.
  std::size_t waiting_streams = 4096;
};

// A server-wide count of held bytes (or streams) with a bound. Room goes to
// waiters in the order they asked; a request fits when it stays within the
// bound, or when nothing at all is held (so one larger than the bound can
// still be served, alone).
class BytePool {
 public:
  explicit BytePool(std::size_t limit) : limit_(limit) {}
  BytePool(const BytePool&) = delete;
  BytePool& operator=(const BytePool&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t held() const { return held_.load(); }
  std::size_t waiting() const;

  // Takes `n` when nobody waits and they fit.
  bool try_take(std::size_t n);
  // Takes `n` whatever is held: for what exists already.
  void take(std::size_t n) { held_.fetch_add(n); }
  // Gives `n` back, then hands the room to the waiters in order.
  void give(std::size_t n);
  // Queues a wait for `n`: once they fit (and every earlier waiter was
  // served) they are taken and `granted` is called, on the thread that gave
  // room back and outside any lock. A waiter whose `alive` has expired by
  // then is dropped without taking.
  void wait(std::size_t n, std::weak_ptr<const void> alive, std::function<void()> granted);

 private:
  struct Waiter {
    std::size_t bytes;
    std::weak_ptr<const void> alive;
    std::function<void()> granted;
  };
  bool fits(std::size_t n) const { return held_ + n <= limit_ || held_ == 0; }

  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  mutable std::mutex mutex_;
  std::deque<Waiter> waiters_;
};

class Reservation;

// One connection's bytes of one kind, counted within the server's pool.
class Account : public std::enable_shared_from_this<Account> {
 public:
  Account(std::shared_ptr<BytePool> pool, std::size_t limit)
      : pool_(std::move(pool)), limit_(limit) {}

  std::size_t held() const { return held_.load(); }
  std::size_t limit() const { return limit_; }
  // Whether `n` more stay within the connection's bound (or it holds none).
  bool fits(std::size_t n) const { return held() + n <= limit_ || held() == 0; }

  // An empty reservation on this account.
  Reservation none();
  // `n` bytes when they fit the connection and the server; else empty.
  Reservation try_reserve(std::size_t n);
  // `n` bytes when they fit the server's pool, whatever the connection
  // holds (for an answer already made); else empty.
  Reservation try_reserve_in_pool(std::size_t n);
  // Waits in the server's line for `n` (the connection's bound is the
  // caller's to judge); `granted` gets them, on the thread that made room.
  void wait(std::size_t n, std::weak_ptr<const void> alive,
            std::function<void(Reservation)> granted);

 private:
  friend class Reservation;
  void charge(std::size_t n);
  void refund(std::size_t n);

  const std::shared_ptr<BytePool> pool_;
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// Bytes charged to an Account and its pool; given back to both when
// destroyed, reset or shrunk. Move-only.
class Reservation {
 public:
  Reservation() = default;
  Reservation(Reservation&& other) noexcept
      : account_(std::move(other.account_)), bytes_(std::exchange(other.bytes_, 0)) {}
  Reservation& operator=(Reservation&& other) noexcept;
  ~Reservation() { reset(); }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  std::size_t bytes() const { return bytes_; }
  explicit operator bool() const { return bytes_ > 0; }
  // Charges `n` more whatever the bounds: for bytes that exist already and
  // that a bound could only have refused to let in.
  void grow(std::size_t n);
  // Gives back what is held over `n`.
  void shrink_to(std::size_t n);
  void reset() { shrink_to(0); }

 private:
  friend class Account;
  Reservation(std::shared_ptr<Account> account, std::size_t bytes)
      : account_(std::move(account)), bytes_(bytes) {}

  std::shared_ptr<Account> account_;
  std::size_t bytes_ = 0;
};

// The server's pools, shared by all its HTTP/2 connections (which may
// outlive the server).
struct ServerBudget {
  explicit ServerBudget(const HoldLimits& limits = {})
      : limits(limits),
        bodies(std::make_shared<BytePool>(limits.body_bytes)),
        answers(std::make_shared<BytePool>(limits.answer_bytes)),
        waiting(std::make_shared<BytePool>(limits.waiting_streams)),
        handlers(limits.handlers) {}

  const HoldLimits limits;
  const std::shared_ptr<BytePool> bodies;
  const std::shared_ptr<BytePool> answers;
  const std::shared_ptr<BytePool> waiting;  // streams, one each
  const runtime::AsyncSemaphore handlers;

  std::size_t handlers_running() const { return limits.handlers - handlers.available(); }
};

}  // namespace ormelk::api::h2
