/*
 * Hands out a counted set of permits to coroutines in arrival order. An acquirer takes a free
 * permit or parks in the queue, and a returned permit goes straight to the first waiter that can
 * still be woken, raising the count only when there is none. Closing wakes the queue with a
 * failure. A conditional wait also has a timer-driven callback that can end it early. One mutex
 * guards the count, queue and closed flag, and is taken before a waiter's own lock.
 */
#include "runtime/semaphore.hpp"

#include "runtime/parking.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>

namespace ormelk::runtime {

namespace detail {

// The flags are set inside wake()'s fill, before the handler is posted, so the resumed coroutine
// reads them without a lock.
struct SemaphoreWaiter : Parked {
  bool granted = false;
  bool closed = false;
  bool ended = false;  // its look ended the wait (acquire_while)
};

struct SemaphoreState {
  std::mutex mu;
  std::size_t available = 0;
  bool closed = false;
  std::deque<std::shared_ptr<SemaphoreWaiter>> waiters;

  static AsyncSemaphore::Permit permit(std::shared_ptr<SemaphoreState> s) {
    return AsyncSemaphore::Permit(std::move(s));
  }

  // Hands one returned permit to the first live waiter, else keeps it.
  void give_back() {
    std::lock_guard lock(mu);
    while (!waiters.empty()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      // A cancelled or ended waiter stays queued until forget() runs, and its wake() returns
      // false. With A cancelled and B live, A is popped and skipped, B gets the permit and
      // available stays unchanged.
      if (w->wake([&] { w->granted = true; })) return;
    }
    ++available;
  }
};

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Asks a waiter's look at the times it gives, on a strand of its own, and
// wakes the waiter as ended once the look gives nothing. A wake that comes
// after the permit's does nothing (Parked::wake), so the wait ends once.
class LookWatch : public std::enable_shared_from_this<LookWatch> {
 public:
  LookWatch(const asio::any_io_executor& executor, std::weak_ptr<SemaphoreWaiter> waiter,
            AsyncSemaphore::Look look)
      : strand_(asio::make_strand(executor)),
        timer_(strand_),
        waiter_(std::move(waiter)),
        look_(std::move(look)) {}

  // Asks the look again at `at`. From any thread.
  void arm(Clock::time_point at) {
    // timer_ and stopped_ are touched only on the strand, so they need no mutex.
    asio::post(strand_, [self = shared_from_this(), at] { self->wait_until(at); });
  }
  // The wait is over: the look is not asked again. From any thread.
  void stop() {
    asio::post(strand_, [self = shared_from_this()] {
      self->stopped_ = true;
      self->timer_.cancel();
    });
  }

 private:
  void wait_until(Clock::time_point at) {
    if (stopped_) return;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->look_again();
    });
  }

  void look_again() {
    // Needed besides the error check: once the timer has expired and its handler is queued,
    // cancel() can no longer turn it into an error.
    if (stopped_) return;
    std::shared_ptr<SemaphoreWaiter> waiter = waiter_.lock();
    if (!waiter) return;
    // The look is called with no semaphore lock held, so it may query the semaphore itself.
    if (std::optional<Clock::time_point> next = look_()) {
      wait_until(*next);
      return;
    }
    waiter->wake([&] { waiter->ended = true; });
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::weak_ptr<SemaphoreWaiter> waiter_;
  AsyncSemaphore::Look look_;
  bool stopped_ = false;
};

// Under `s.mu`: fails `w` on a closed semaphore, hands it a free permit
// when nobody waits before it, else queues it. True when it was queued.
bool queue_or_wake(SemaphoreState& s, const std::shared_ptr<SemaphoreWaiter>& w) {
  if (s.closed) {
    w->wake([&] { w->closed = true; });
    return false;
  }
  if (s.available > 0 && s.waiters.empty()) {
    // The count drops only inside the fill. If the waiter was already cancelled, the fill does not
    // run and the free permit stays counted.
    w->wake([&] {
      --s.available;
      w->granted = true;
    });
    return false;
  }
  s.waiters.push_back(w);
  return true;
}

// Locks s.mu itself, so call it without that lock. Does nothing when the waiter has already been
// popped.
void forget(SemaphoreState& s, const std::shared_ptr<SemaphoreWaiter>& w) {
  std::lock_guard lock(s.mu);
  auto it = std::find(s.waiters.begin(), s.waiters.end(), w);
  if (it != s.waiters.end()) s.waiters.erase(it);
}

// A free permit is taken without suspending or asking the look. Otherwise the look is asked once
// before queueing, and an empty answer ends the attempt without a wait.
boost::asio::awaitable<std::optional<AsyncSemaphore::Permit>> acquire_while_on(
    std::shared_ptr<SemaphoreState> s, AsyncSemaphore::Look look) {
  bool free = false;
  {
    std::lock_guard lock(s->mu);
    if (s->closed) throw SemaphoreClosed();
    if (s->available > 0 && s->waiters.empty()) {
      --s->available;
      free = true;
    }
  }
  if (free) co_return SemaphoreState::permit(std::move(s));
  const std::optional<Clock::time_point> first = look();
  if (!first) co_return std::nullopt;

  auto w = std::make_shared<SemaphoreWaiter>();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto watch = std::make_shared<LookWatch>(executor, w, std::move(look));
  // The state is checked again under the lock, since a permit may have come back or the semaphore
  // closed after the first check. The watch is armed only if the waiter was really queued.
  std::function<void()> enqueue = [s, w, watch, at = *first] {
    std::lock_guard lock(s->mu);
    if (queue_or_wake(*s, w)) watch->arm(at);
  };
  auto parked = park(w, std::move(enqueue));
  try {
    co_await std::move(parked);
  } catch (const boost::system::system_error&) {
    watch->stop();
    forget(*s, w);
    throw;
  }
  watch->stop();
  if (w->closed) throw SemaphoreClosed();
  if (w->ended) {
    // The look's wake does not touch the queue, so the waiter has to be removed here.
    forget(*s, w);
    co_return std::nullopt;
  }
  co_return SemaphoreState::permit(std::move(s));
}

// Has no fast path: even with a permit free, the coroutine parks and is woken at once through its
// executor.
boost::asio::awaitable<AsyncSemaphore::Permit> acquire_on(std::shared_ptr<SemaphoreState> s) {
  {
    std::lock_guard lock(s->mu);
    if (s->closed) throw SemaphoreClosed();
  }
  auto w = std::make_shared<SemaphoreWaiter>();
  std::function<void()> enqueue = [s, w] {
    std::lock_guard lock(s->mu);
    queue_or_wake(*s, w);
  };
  auto parked = park(w, std::move(enqueue));
  try {
    co_await std::move(parked);
  } catch (const boost::system::system_error&) {
    forget(*s, w);
    throw;
  }
  if (w->closed) throw SemaphoreClosed();
  co_return SemaphoreState::permit(std::move(s));
}

}  // namespace
}  // namespace detail

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held so far goes back before the new one is taken over; the self-check keeps an
    // assignment to itself from giving up its own permit.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() {
  // Moving state_ out leaves it null, so a second release() returns nothing twice.
  if (auto state = std::move(state_)) state->give_back();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->available = permits;
}

boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() const {
  return detail::acquire_on(state_);
}

boost::asio::awaitable<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire_while(
    Look look) const {
  return detail::acquire_while_on(state_, std::move(look));
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() const {
  std::lock_guard lock(state_->mu);
  // Fails while others are queued, so a caller that does not wait cannot overtake them.
  if (state_->closed || state_->available == 0 || !state_->waiters.empty()) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(state_->mu);
  // May briefly include waiters that were cancelled or ended but have not yet run forget().
  return state_->waiters.size();
}

// Permits already handed out stay valid; when released they find an empty queue and just raise
// available. A second close() has nobody left to wake.
void AsyncSemaphore::close() const {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  for (auto& w : state_->waiters) w->wake([&] { w->closed = true; });
  state_->waiters.clear();
}

bool AsyncSemaphore::closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

}  // namespace ormelk::runtime
