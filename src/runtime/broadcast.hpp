// A broadcast channel: every receiver sees every item sent after it
// subscribed, as long as it keeps within `capacity` items of the sender.
//
//   auto events = make_broadcast<AppEvent>(256);
//   auto rx = events.subscribe();
//   events.send(AppEvent{...});               // never waits, any thread
//   auto got = co_await rx.recv();             // item, lagged by N, or closed
#pragma once

#include "runtime/parking.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace ormelk::runtime {

// The receiver fell behind: `skipped` items were overwritten before it read
// them. Its next recv() gives the oldest item still kept.
struct Lagged {
  std::uint64_t skipped = 0;
};
// Every sender is gone and the receiver has read everything kept for it.
struct Closed {};

// The outcome of one recv(): an item, a lag notice or the end of the channel.
template <class T>
class Received {
 public:
  explicit Received(T item) : v_(std::in_place_index<0>, std::move(item)) {}
  explicit Received(Lagged lag) : v_(lag) {}
  explicit Received(Closed closed) : v_(closed) {}

  bool has_item() const { return v_.index() == 0; }
  T& item() { return std::get<0>(v_); }
  const T& item() const { return std::get<0>(v_); }
  bool lagged() const { return v_.index() == 1; }
  std::uint64_t skipped() const { return lagged() ? std::get<1>(v_).skipped : 0; }
  bool closed() const { return v_.index() == 2; }
  const std::variant<T, Lagged, Closed>& get() const { return v_; }

 private:
  std::variant<T, Lagged, Closed> v_;
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : ring(capacity) {}

  std::mutex mu;
  std::vector<std::optional<T>> ring;
  std::uint64_t next_seq = 0;  // sequence number of the next item sent
  std::uint64_t oldest = 0;    // sequence number of the oldest item kept
  std::size_t receivers = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Parked>> waiting;

  void wake_all() {
    for (auto& w : waiting) w->wake();
    waiting.clear();
  }
};

// Lives while any sender handle does; its end closes the channel.
template <class T>
struct SenderCore {
  explicit SenderCore(std::shared_ptr<BroadcastState<T>> s) : state(std::move(s)) {}
  ~SenderCore() {
    std::lock_guard lock(state->mu);
    state->closed = true;
    state->wake_all();
  }
  std::shared_ptr<BroadcastState<T>> state;
};

template <class T>
struct ReceiverCore {
  explicit ReceiverCore(std::shared_ptr<BroadcastState<T>> s) : state(std::move(s)) {
    std::lock_guard lock(state->mu);
    ++state->receivers;
    next = state->next_seq;
  }
  ~ReceiverCore() {
    std::lock_guard lock(state->mu);
    if (--state->receivers == 0) {
      // Nobody listens: keep nothing.
      for (auto& slot : state->ring) slot.reset();
      state->oldest = state->next_seq;
    }
  }

  // The next outcome if one is ready; call with the state's lock held.
  std::optional<Received<T>> poll_locked() {
    auto& s = *state;
    if (next < s.oldest) {
      Lagged lag{s.oldest - next};
      next = s.oldest;
      return Received<T>(lag);
    }
    if (next < s.next_seq) {
      const auto& slot = s.ring[next % s.ring.size()];
      ++next;
      return Received<T>(*slot);
    }
    if (s.closed) return std::optional<Received<T>>(std::in_place, Closed{});
    return std::nullopt;
  }

  std::shared_ptr<BroadcastState<T>> state;
  std::uint64_t next = 0;
};

template <class T>
boost::asio::awaitable<Received<T>> broadcast_recv(std::shared_ptr<ReceiverCore<T>> core) {
  auto state = core->state;
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (auto ready = core->poll_locked()) co_return std::move(*ready);
    }
    auto waiter = std::make_shared<Parked>();
    std::function<void()> enqueue = [state, core, waiter] {
      std::lock_guard lock(state->mu);
      if (core->next < state->next_seq || core->next < state->oldest || state->closed)
        waiter->wake();
      else
        state->waiting.push_back(waiter);
    };
    auto parked = park(waiter, std::move(enqueue));
    try {
      co_await std::move(parked);
    } catch (const boost::system::system_error&) {
      std::lock_guard lock(state->mu);
      auto& w = state->waiting;
      w.erase(std::remove(w.begin(), w.end(), waiter), w.end());
      throw;
    }
  }
}

}  // namespace detail

// The receiving end; each receiver has its own cursor. Move-only; one recv()
// at a time per receiver.
template <class T>
class BroadcastReceiver {
 public:
  // Waits for the next outcome. A cancelled wait throws
  // boost::system::system_error (operation_aborted) and loses no item.
  boost::asio::awaitable<Received<T>> recv() { return detail::broadcast_recv<T>(core_); }
  // The next outcome when one is ready now.
  std::optional<Received<T>> try_recv() {
    std::lock_guard lock(core_->state->mu);
    return core_->poll_locked();
  }

 private:
  template <class U>
  friend class BroadcastSender;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : core_(std::make_shared<detail::ReceiverCore<T>>(std::move(state))) {}
  std::shared_ptr<detail::ReceiverCore<T>> core_;
};

// The sending end. Copies are further senders of the same channel; the
// channel closes when the last one is gone. Thread-safe.
template <class T>
class BroadcastSender {
 public:
  // Stores `item` for every current receiver and wakes waiting ones; never
  // waits. Returns the number of receivers; with none, nothing is stored.
  std::size_t send(T item) const {
    auto& s = *core_->state;
    std::lock_guard lock(s.mu);
    if (s.receivers == 0) return 0;
    s.ring[s.next_seq % s.ring.size()] = std::move(item);
    ++s.next_seq;
    if (s.next_seq - s.oldest > s.ring.size()) s.oldest = s.next_seq - s.ring.size();
    s.wake_all();
    return s.receivers;
  }

  // A receiver that sees the items sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_->state); }

  std::size_t receiver_count() const {
    std::lock_guard lock(core_->state->mu);
    return core_->state->receivers;
  }

 private:
  template <class U>
  friend BroadcastSender<U> make_broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::SenderCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::SenderCore<T>> core_;
};

// A channel keeping up to `capacity` items per receiver (at least 1).
template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  return BroadcastSender<T>(std::make_shared<detail::SenderCore<T>>(std::move(state)));
}

}  // namespace ormelk::runtime
