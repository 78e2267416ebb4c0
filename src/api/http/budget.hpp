// What the connections of one server hold on behalf of clients, of one
// kind (request bodies, or answers their clients have not taken): each
// connection's count (Account) within the server's (BytePool).
//
// Bytes are charged only through a Reservation, at the moment they are
// taken, and given back to both counts when it is destroyed or shrunk. A
// charge that takes the server past its bound, one that may be refused, or
// a wait for room, tells the pool's owner, which closes the connections
// that would take longest to drain what they hold (Admission) until it
// fits. Room that others wait for goes to the oldest waiter first.
// BytePool and Account are thread-safe; a Reservation belongs to one owner
// at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace ormelk::api {

class Account;

// Why the pool's owner is told that room is wanted.
enum class Need : std::uint8_t {
  Taken,   // bytes that exist were taken past the bound
  Charge,  // a charge that is refused unless room is made for it
  Share,   // the same, for bytes the server holds itself (a handler's share)
  Wait,    // the first in line waits for room
};

// A server-wide count of held bytes (or streams) with a bound. Room goes to
// waiters in the order they asked; a request fits when it stays within the
// bound less a reserve, or when no more than the reserve is held (so one
// larger than the bound can still be served). The reserve is for what is
// let in whatever is held (take()): small bodies never wait behind large
// ones.
class BytePool {
 public:
  // Told that `asking` (null when none) wants room for `wanted` more
  // (Taken: took them already); called outside the pool's lock. For a
  // Charge, whether room is on its way.
  using Full = std::function<bool(const BytePool& pool, const Account* asking, std::size_t wanted,
                                  Need need)>;

  explicit BytePool(std::size_t limit, Full full = nullptr, std::size_t reserve = 0)
      : limit_(limit), reserve_(std::min(reserve, limit)), full_(std::move(full)) {}
  BytePool(const BytePool&) = delete;
  BytePool& operator=(const BytePool&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t reserve() const { return reserve_; }
  std::size_t held() const { return held_.load(); }
  std::size_t waiting() const;

  // Takes `n` when nobody waits and they fit.
  bool try_take(std::size_t n);
  // Takes `n` whatever is held: for what exists already, or must be let in.
  void take(std::size_t n, const Account* asking = nullptr);
  // Takes `n` when they fit the whole bound (the reserve included), or when
  // the pool's owner makes room for them (`need` Charge or Share); else
  // takes nothing.
  bool charge(std::size_t n, const Account* asking, Need need);
  // Tells the pool's owner again that `asking` waits for `wanted`, when it
  // is the first in line.
  void ask_room(const Account* asking, std::size_t wanted) const;
  // Gives `n` back, then hands the room to the waiters in order.
  void give(std::size_t n);
  // Queues a wait for `n`: once they fit (and every earlier waiter was
  // served) they are taken and `granted` is called, on the thread that gave
  // room back and outside any lock. A waiter whose `alive` has expired by
  // then is dropped without taking. A grant that throws has taken nothing.
  // The first in line has the pool's owner told that it waits.
  void wait(std::size_t n, std::weak_ptr<const void> alive, std::function<void()> granted,
            const Account* asking = nullptr);
  // Drops the waiters whose `alive` has expired, wherever they are in line,
  // and serves (or asks room for) the one first in line then.
  void withdraw();

 private:
  struct Waiter {
    std::size_t bytes;
    std::weak_ptr<const void> alive;
    std::function<void()> granted;
    const Account* asking = nullptr;
  };
  bool fits(std::size_t n) const { return held_ + n <= limit_ - reserve_ || held_ <= reserve_; }
  // Making room is done as well as it can: a failure there (no memory for
  // the list of holders) leaves the charge or the wait as it is.
  bool tell_full(const Account* asking, std::size_t wanted, Need need) const noexcept {
    try {
      return full_ && full_(*this, asking, wanted, need);
    } catch (...) {
      return false;
    }
  }
  // Serves the waiters in order while they fit.
  void serve_waiters();

  const std::size_t limit_;
  const std::size_t reserve_;
  const Full full_;
  std::atomic<std::size_t> held_{0};
  mutable std::mutex mutex_;
  std::deque<Waiter> waiters_;
};

class Reservation;

// One connection's bytes of one kind, counted within the server's pool.
class Account : public std::enable_shared_from_this<Account> {
 public:
  using Clock = std::chrono::steady_clock;

  Account(std::shared_ptr<BytePool> pool, std::size_t limit)
      : pool_(std::move(pool)), limit_(limit) {}

  std::size_t held() const { return held_.load(); }
  std::size_t limit() const { return limit_; }
  const std::shared_ptr<BytePool>& pool() const { return pool_; }
  // When it last went from holding nothing to holding bytes.
  Clock::time_point owing_since() const {
    return Clock::time_point(Clock::duration(owing_since_.load(std::memory_order_relaxed)));
  }
  // Whether `n` more stay within the connection's bound (or it holds none).
  bool fits(std::size_t n) const { return held() + n <= limit_ || held() == 0; }

  // An empty reservation on this account.
  Reservation none();
  // `n` bytes when they fit the connection and the server; else empty.
  Reservation try_reserve(std::size_t n);
  // `n` bytes when they fit the server's pool, whatever the connection
  // holds; else empty.
  Reservation try_reserve_in_pool(std::size_t n);
  // `n` bytes at once, whatever the bounds: for bytes that exist already or
  // must be let in. Past the server's bound the pool's owner makes room.
  Reservation take(std::size_t n);
  // `n` bytes for something new (a stream, a request), when they fit the
  // server's whole bound or room is made for them by closing connections
  // that would take longer to drain; else empty: the new thing is refused.
  // `share`: the bytes are the server's to hold (a handler's share of the
  // answers), not the client's to drain.
  Reservation admit(std::size_t n, bool share = false);
  // Waits in the server's line for `n` (the connection's bound is the
  // caller's to judge); `granted` gets them, on the thread that made room.
  // Should `granted` throw, the bytes go back.
  void wait(std::size_t n, std::weak_ptr<const void> alive,
            std::function<void(Reservation)> granted);

 private:
  friend class Reservation;
  void charge(std::size_t n);
  void refund(std::size_t n);
  // Notes the moment bytes came to an account that held `before`.
  void began_owing(std::size_t before, std::size_t n);

  const std::shared_ptr<BytePool> pool_;
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<Clock::rep> owing_since_{0};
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
  // that a bound could only have refused to let in. Past the server's
  // bound the pool's owner makes room.
  void grow(std::size_t n);
  // Charges or gives back what it takes to hold exactly `n`.
  void resize(std::size_t n) {
    if (n > bytes_) {
      grow(n - bytes_);
    } else {
      shrink_to(n);
    }
  }
  // Gives back what is held over `n`.
  void shrink_to(std::size_t n);
  void reset() { shrink_to(0); }
  // Takes over the bytes of `other`, of the same account.
  void absorb(Reservation other);

 private:
  friend class Account;
  Reservation(std::shared_ptr<Account> account, std::size_t bytes)
      : account_(std::move(account)), bytes_(bytes) {}

  std::shared_ptr<Account> account_;
  std::size_t bytes_ = 0;
};

}  // namespace ormelk::api
