// Which connections the server keeps when it is full: one rule for HTTP/1.1
// and HTTP/2. Each open connection is in one state at a time; at the
// connection limit a newcomer makes room by having the connection closed
// that has waited longest without giving the server anything to do:
//
//   Waiting   for its next request (or its first one), since its last answer
//             or since it was accepted;
//   Reading   its request, still counted from when it began waiting for it;
//   Handling  the request runs, or a streamed answer waits for its next
//             piece: closed to make room only once its client has gone,
//             and then before any other;
//   Writing   its answer, since the client last took a byte of it.
//
// Every byte a connection holds for its client is charged, as it is taken,
// to one of the two Accounts of its Ledger and through it to the server's
// pool of that kind: the answers its client has not taken, and the request
// bodies it receives. The Ledger also knows how fast the client drained
// them lately. When room is wanted in a pool, the connections that would
// take longest to drain what they owe of it are closed, as many as it
// takes to come back under its bound once they have gone:
//
//   bytes taken past the bound   any holder but the one that took them;
//   a charge for something new   any holder, the one asking included: when
//                                it would take longest, its charge is
//                                refused (its new stream or request); the
//                                share of a handler counts for nothing in
//                                what the one asking owes;
//   a wait for room              only holders that have owed the pool for
//                                `judged_after` and whose time to drain is
//                                at least `drain_limit`; never the one
//                                waiting, nor what others wait for (the
//                                server holds that back, not their clients).
//
// A connection picked to close looks again on its own strand and stays
// when it no longer owes the pool anything, or its client has drained some
// of it since and would drain the rest within `drain_limit` (keeps()).
//
// States are set by each connection on its own strand and read by the
// acceptor, so a slot is one atomic word.
#pragma once

#include "api/http/budget.hpp"
#include "api/http/ledger.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>

namespace ormelk::api {

enum class ConnectionState : std::uint8_t { Waiting, Reading, Handling, Writing };

// Why a connection is asked to close.
enum class RoomFor : std::uint8_t {
  Connection,  // a newcomer at the connection limit
  Answers,     // the held answers passed their bound
  Bodies,      // the held request bodies passed their bound
};

// One connection's state, the moment its wait is counted from, and its
// accounts.
class AdmissionSlot {
 public:
  using Clock = std::chrono::steady_clock;

  // A connection whose protocol follows its own requests (HTTP/2, with its
  // streams) passes `handling`, a flag that counts as Handling while set.
  explicit AdmissionSlot(Clock::time_point now,
                         std::shared_ptr<const std::atomic<bool>> handling = nullptr)
      : handling_(std::move(handling)), waiting_since_(now) {
    set(ConnectionState::Waiting, now);
  }
  virtual ~AdmissionSlot() = default;
  AdmissionSlot(const AdmissionSlot&) = delete;
  AdmissionSlot& operator=(const AdmissionSlot&) = delete;

  ConnectionState state() const {
    if (handling_ && handling_->load()) return ConnectionState::Handling;
    return unpack(word_.load(std::memory_order_relaxed)).first;
  }
  Clock::time_point since() const { return unpack(word_.load(std::memory_order_relaxed)).second; }

  // Waiting and Writing count from `now`; Reading from the last Waiting;
  // Handling has none. Called on the connection's strand.
  void enter(ConnectionState state, Clock::time_point now);
  // A write in progress had bytes taken: its wait starts again.
  void wrote(Clock::time_point now) { set(ConnectionState::Writing, now); }

  // What this connection holds of the server's pools and how fast its
  // client drains it: the answer bytes its client has not taken, and the
  // bytes of the request bodies it receives. Made by Admission::add().
  const std::shared_ptr<Ledger>& ledger() const { return ledger_; }
  const std::shared_ptr<Account>& answers() const { return ledger_->account(Pool::Answers); }
  const std::shared_ptr<Account>& bodies() const { return ledger_->account(Pool::Bodies); }
  std::size_t held() const { return ledger_ ? ledger_->held(Pool::Answers) : 0; }
  std::size_t body_held() const { return ledger_ ? ledger_->held(Pool::Bodies) : 0; }

  // Whether its client has gone (closed its side or failed the
  // connection), as far as can be told from any thread without reading.
  virtual bool client_gone() const { return false; }

  // Whether the server picked this connection to be closed.
  bool picked() const { return picked_.load(); }
  // Called on the connection's strand when it cannot be closed after all
  // (its request began to be handled, or it made progress, meanwhile).
  void unpick() { picked_ = false; }

 protected:
  // Asks the connection to close itself, on its own strand, unless it
  // should not by then (it calls unpick()). Called from the acceptor, or
  // from the thread of the charge that passed a bound.
  virtual void close_to_make_room(RoomFor why) = 0;

 private:
  friend class Admission;
  void set(ConnectionState state, Clock::time_point since);
  static std::pair<ConnectionState, Clock::time_point> unpack(std::uint64_t word);

  const std::shared_ptr<const std::atomic<bool>> handling_;
  // The state in the low two bits, the steady-clock count above them.
  std::atomic<std::uint64_t> word_{0};
  std::atomic<bool> picked_{false};
  // What its client had drained of the pool it was picked for, then.
  std::atomic<std::uint64_t> drained_when_picked_{0};
  std::shared_ptr<Ledger> ledger_;
  Clock::time_point waiting_since_;  // on the connection's strand only
};

// What connections hold, each and over the server.
struct HeldBounds {
  std::size_t answer_bytes = std::numeric_limits<std::size_t>::max();
  std::size_t body_bytes = std::numeric_limits<std::size_t>::max();
  // The bounds of one connection's accounts, for a protocol that judges
  // them (HTTP/2: what it lets in or starts while it holds more).
  std::size_t answer_bytes_per_connection = std::numeric_limits<std::size_t>::max();
  std::size_t body_bytes_per_connection = std::numeric_limits<std::size_t>::max();
  // How the clients' drain rates are measured.
  DrainRule drain{};
  // A wait for room closes only connections that would take at least this
  // long to drain what they owe; a connection picked to close that would
  // take less by the time it looks again stays.
  std::chrono::steady_clock::duration drain_limit = std::chrono::seconds(10);
};

// The open connections, oldest first, and the server's pools. Thread-safe.
class Admission {
 public:
  using Clock = AdmissionSlot::Clock;

  explicit Admission(const HeldBounds& bounds = {});
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Counts `slot` among the open connections and gives it its ledger.
  void add(const std::shared_ptr<AdmissionSlot>& slot);

  // Whether `slot`, picked to close to make room in `why`'s pool, should
  // stay after all: it owes that pool nothing now, or its client drained
  // some of it since it was picked and would drain the rest in less than
  // the drain limit. Called by the connection on its strand.
  bool keeps(const AdmissionSlot& slot, RoomFor why) const;
  const HeldBounds& bounds() const { return bounds_; }

  // Picks a connection handled for a client that has gone, else the one
  // that has waited longest (Waiting, Reading or Writing), not picked
  // before, and asks it to close; false when there is none, every open
  // connection being handled for a client still there.
  bool make_room();

  // The answer bytes held over all connections, and the body bytes.
  std::size_t held() const { return answers_->held(); }
  std::size_t held_bodies() const { return bodies_->held(); }
  const std::shared_ptr<BytePool>& answer_pool() const { return answers_; }
  const std::shared_ptr<BytePool>& body_pool() const { return bodies_; }

  // The open connections in `state` (for tests and reports).
  std::size_t count(ConnectionState state);
  // Calls `fn` for each open connection, under the lock.
  void for_each(const std::function<void(const std::shared_ptr<AdmissionSlot>&)>& fn);

 private:
  // The open connections, shared with the pools' calls for room, which
  // may come while the Admission goes.
  struct Table {
    std::mutex mutex;
    std::list<std::weak_ptr<AdmissionSlot>> slots;
    std::size_t added_since_prune = 0;

    // Calls `fn` for each open connection, the lock held by the caller,
    // dropping closed ones from the list on the way.
    template <typename Fn>
    void walk_locked(Fn&& fn) {
      for (auto it = slots.begin(); it != slots.end();) {
        if (auto slot = it->lock()) {
          fn(slot);
          ++it;
        } else {
          it = slots.erase(it);
        }
      }
    }
    // Closes the holders of `which` that would take longest to drain until
    // `pool` with `wanted` more would be back within its bound; for a
    // Charge, whether it may be taken.
    bool make_room_in(Pool which, const BytePool& pool, const Account* asking, std::size_t wanted,
                      Need need, Clock::duration drain_limit);
  };

  // The pools' call for room in `which`.
  static BytePool::Full room_maker(const std::shared_ptr<Table>& table, Pool which,
                                   Clock::duration drain_limit);

  const HeldBounds bounds_;
  const std::shared_ptr<Table> table_ = std::make_shared<Table>();
  const std::shared_ptr<BytePool> answers_;
  const std::shared_ptr<BytePool> bodies_;
};

}  // namespace ormelk::api
