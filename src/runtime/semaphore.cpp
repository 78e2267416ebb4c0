#include "runtime/semaphore.hpp"

#include "runtime/parking.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>

namespace ormelk::runtime {

namespace detail {

struct SemaphoreWaiter : Parked {
  bool granted = false;
  bool closed = false;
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
      if (w->wake([&] { w->granted = true; })) return;
    }
    ++available;
  }
};

namespace {

boost::asio::awaitable<AsyncSemaphore::Permit> acquire_on(std::shared_ptr<SemaphoreState> s) {
  {
    std::lock_guard lock(s->mu);
    if (s->closed) throw SemaphoreClosed();
  }
  auto w = std::make_shared<SemaphoreWaiter>();
  std::function<void()> enqueue = [s, w] {
    std::lock_guard lock(s->mu);
    if (s->closed) {
      w->wake([&] { w->closed = true; });
    } else if (s->available > 0 && s->waiters.empty()) {
      w->wake([&] {
        --s->available;
        w->granted = true;
      });
    } else {
      s->waiters.push_back(w);
    }
  };
  auto parked = park(w, std::move(enqueue));
  try {
    co_await std::move(parked);
  } catch (const boost::system::system_error&) {
    std::lock_guard lock(s->mu);
    auto it = std::find(s->waiters.begin(), s->waiters.end(), w);
    if (it != s->waiters.end()) s->waiters.erase(it);
    throw;
  }
  if (w->closed) throw SemaphoreClosed();
  co_return SemaphoreState::permit(std::move(s));
}

}  // namespace
}  // namespace detail

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() {
  if (auto state = std::move(state_)) state->give_back();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->available = permits;
}

boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() const {
  return detail::acquire_on(state_);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() const {
  std::lock_guard lock(state_->mu);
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
  return state_->waiters.size();
}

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
