// Which connections the server keeps when it is full. Each open connection
// is in one state at a time; at the connection limit a newcomer makes room
// by having the connection closed that has waited longest without giving
// the server anything to do:
//
//   Waiting   for its next request (or its first one), since its last answer
//             or since it was accepted;
//   Reading   its request, still counted from when it began waiting for it;
//   Handling  the request runs, or a streamed answer waits for its next
//             piece: never closed to make room;
//   Writing   its answer, since the client last took a byte of it.
//
// The same order decides who goes when the answers that clients do not take
// hold too much memory: each connection counts what it was given to send
// and its client has not taken yet, and past the bound over all of them the
// one among those holding bytes whose client has taken nothing for longest
// is closed. Request bodies being read are bounded the same way: past the
// bound over all of them, the connection among those reading a body that
// has waited longest is closed.
//
// States are set by each connection on its own strand and read by the
// acceptor, so a slot is one atomic word.
#pragma once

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

// One connection's state and the moment its wait is counted from.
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

  // The answer bytes this connection holds that its client has not taken.
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // The bytes of the request body this connection is reading.
  std::size_t body_held() const { return body_held_.load(std::memory_order_relaxed); }

  // Whether the acceptor picked this connection to be closed.
  bool picked() const { return picked_.load(); }
  // Called on the connection's strand when it cannot be closed after all
  // (its request began to be handled meanwhile).
  void unpick() { picked_ = false; }

 protected:
  // Asks the connection to close itself, on its own strand, unless it is
  // Handling by then (it calls unpick()). Called from the acceptor.
  virtual void close_to_make_room() = 0;

 private:
  friend class Admission;
  void set(ConnectionState state, Clock::time_point since);
  static std::pair<ConnectionState, Clock::time_point> unpack(std::uint64_t word);

  const std::shared_ptr<const std::atomic<bool>> handling_;
  // The state in the low two bits, the steady-clock count above them.
  std::atomic<std::uint64_t> word_{0};
  std::atomic<bool> picked_{false};
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> body_held_{0};
  Clock::time_point waiting_since_;  // on the connection's strand only
};

// The open connections, oldest first. Thread-safe.
class Admission {
 public:
  using Clock = AdmissionSlot::Clock;

  // `held_answer_bytes` bounds what the answers of all connections hold
  // that their clients have not taken; `held_body_bytes` what the request
  // bodies being read hold.
  explicit Admission(std::size_t held_answer_bytes = std::numeric_limits<std::size_t>::max(),
                     std::size_t held_body_bytes = std::numeric_limits<std::size_t>::max())
      : answers_{held_answer_bytes, &AdmissionSlot::held_, ConnectionState::Writing},
        bodies_{held_body_bytes, &AdmissionSlot::body_held_, ConnectionState::Reading} {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  void add(const std::shared_ptr<AdmissionSlot>& slot);

  // Picks the connection that has waited longest (Waiting, Reading or
  // Writing, not picked before) and asks it to close; false when there is
  // none, every open connection being handled.
  bool make_room();

  // `slot`, which is Writing, holds `bytes` more that its client has not
  // taken, until it releases them. When that takes the total past the
  // bound, the other connections holding bytes whose clients have taken
  // nothing for longest are asked to close, as many as it takes to come
  // back under it once they have; `slot` itself never is, so an answer
  // larger than the bound still goes out.
  void hold(AdmissionSlot& slot, std::size_t bytes) { hold(answers_, slot, bytes); }
  void release(AdmissionSlot& slot, std::size_t bytes) { release(answers_, slot, bytes); }
  // The answer bytes held over all connections.
  std::size_t held() const { return answers_.total.load(std::memory_order_relaxed); }

  // The same for the body `slot` is reading (it is Reading): past the
  // bound, the other connections reading a body that have waited longest
  // are asked to close.
  void hold_body(AdmissionSlot& slot, std::size_t bytes) { hold(bodies_, slot, bytes); }
  void release_body(AdmissionSlot& slot, std::size_t bytes) { release(bodies_, slot, bytes); }
  std::size_t held_bodies() const { return bodies_.total.load(std::memory_order_relaxed); }

  // The open connections in `state` (for tests and reports).
  std::size_t count(ConnectionState state);
  // Calls `fn` for each open connection, under the lock.
  void for_each(const std::function<void(const std::shared_ptr<AdmissionSlot>&)>& fn);

 private:
  // One kind of bytes held by connections, with its bound.
  struct Tally {
    const std::size_t limit;
    std::atomic<std::size_t> AdmissionSlot::*const per_slot;
    // Only connections in this state are closed to come back under it.
    const ConnectionState closable;
    std::atomic<std::size_t> total{0};
  };

  void hold(Tally& tally, AdmissionSlot& slot, std::size_t bytes);
  void release(Tally& tally, AdmissionSlot& slot, std::size_t bytes);
  void prune_locked();
  // Calls `fn` for each open connection, the lock held by the caller,
  // dropping closed ones from the list on the way.
  template <typename Fn>
  void walk_locked(Fn&& fn) {
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (auto slot = it->lock()) {
        fn(slot);
        ++it;
      } else {
        it = slots_.erase(it);
      }
    }
  }

  Tally answers_;
  Tally bodies_;
  std::mutex mutex_;
  std::list<std::weak_ptr<AdmissionSlot>> slots_;
  std::size_t added_since_prune_ = 0;
};

}  // namespace ormelk::api
