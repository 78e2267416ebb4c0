// What one connection holds of the server's two pools (answers its client
// has not taken, request bodies) and how fast its client has drained them
// lately: the one measure by which the server chooses whom to close when a
// pool needs room, the same for both protocols.
//
// A client drains answers by taking their bytes and bodies by sending them.
// Its rate is what it drained over the last `window` (or since it began to
// owe the pool, when that is shorter), never below `floor`; its time to drain is
// what it holds, less what the server itself holds back (a body waiting for
// credit the server has not given), at that rate. A client that takes one
// byte now and then drains at the floor, however recent its last byte.
//
// The counts are written on the connection's strand and read by the server
// from any thread; each change is made whole under the ledger's lock.
#pragma once

#include "api/http/budget.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ormelk::api {

enum class Pool : std::uint8_t { Answers, Bodies };

struct DrainRule {
  // The recent past a rate is measured over.
  std::chrono::steady_clock::duration window = std::chrono::seconds(10);
  // The slowest rate a client is judged at, in bytes per second.
  std::size_t floor_bytes_per_second = 1024;
  // How long a client must have owed a pool before a wait for room in it
  // may close it: the time it is given to show its rate.
  std::chrono::steady_clock::duration judged_after = std::chrono::seconds(10);
};

class Ledger {
 public:
  using Clock = std::chrono::steady_clock;

  Ledger(DrainRule rule, Clock::time_point began, std::shared_ptr<Account> answers,
         std::shared_ptr<Account> bodies);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  const std::shared_ptr<Account>& account(Pool pool) const {
    return pool == Pool::Answers ? answers_ : bodies_;
  }
  // What the connection holds of `pool`, and of that what its client is
  // answerable for (the rest the server holds back).
  std::size_t held(Pool pool) const { return account(pool)->held(); }
  std::size_t owed(Pool pool) const;

  // Its client drained `bytes` of `pool` at `now`.
  void drained(Pool pool, std::size_t bytes, Clock::time_point now);
  // Of what it holds of `pool`, `bytes` wait on the server, not on the client.
  void held_back(Pool pool, std::size_t bytes);
  // Every byte drained of `pool` so far.
  std::uint64_t drained_total(Pool pool) const;

  // How long it has held bytes of `pool` without a break, since it last
  // could drain them: the server's holding it back (a body waiting for
  // credit) is no time of its own.
  Clock::duration owing_for(Pool pool, Clock::time_point now) const;
  // From `now` on its client may drain `pool` again after the server held
  // it back: its time to show its rate starts anew.
  void may_drain(Pool pool, Clock::time_point now);
  // Whether it has owed `pool` long enough to be judged by its rate when
  // others wait.
  bool judged(Pool pool, Clock::time_point now) const {
    return held(pool) > 0 && owing_for(pool, now) >= rule_.judged_after;
  }

  // Bytes per second over the recent window, no less than the floor.
  double rate(Pool pool, Clock::time_point now) const;
  // How long its client would take to drain what it owes of `pool`, with
  // `more` added, at its recent rate; zero when it owes nothing.
  Clock::duration time_to_drain(Pool pool, Clock::time_point now, std::size_t more = 0) const;

 private:
  // Drained bytes per second of the window, the newest at `newest_`.
  static constexpr std::size_t kSlots = 32;
  struct Drain {
    std::array<std::uint64_t, kSlots> slots{};
    std::int64_t newest = 0;  // the second of the newest slot
    std::uint64_t total = 0;
    std::size_t held_back = 0;
    Clock::time_point may_drain_since{};
  };
  std::int64_t second_of(Clock::time_point when) const;
  // Moves the window of `drain` on to `second`, emptying the slots passed.
  static void advance(Drain& drain, std::int64_t second);
  Drain& of(Pool pool) { return pool == Pool::Answers ? answers_drain_ : bodies_drain_; }
  const Drain& of(Pool pool) const {
    return pool == Pool::Answers ? answers_drain_ : bodies_drain_;
  }

  const DrainRule rule_;
  const std::int64_t window_seconds_;
  const Clock::time_point began_;
  const std::shared_ptr<Account> answers_;
  const std::shared_ptr<Account> bodies_;
  mutable std::mutex mutex_;
  Drain answers_drain_;
  Drain bodies_drain_;
};

}  // namespace ormelk::api
