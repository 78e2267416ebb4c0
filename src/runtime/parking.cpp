/*
 * Suspends a coroutine by keeping its completion handler in a waiter, and resumes it by posting
 * that handler to its own executor. park() installs the handler, registers the waiter with its
 * execution context's lot, then runs the caller's enqueue step. Whoever first takes the handler
 * out under the waiter's lock, be it a wake, a cancellation or the context's shutdown, decides the
 * outcome; later attempts find nothing to take.
 */
#include "runtime/parking.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unordered_map>
#include <utility>
#include <vector>

namespace ormelk::runtime::detail {

// The waiters parked by coroutines of one execution context.
class LotCore {
 public:
  // False when the context is already shutting down.
  bool add(const std::shared_ptr<Parked>& waiter) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    waiters_.emplace(waiter.get(), waiter);
    return true;
  }
  void remove(Parked* waiter) {
    std::lock_guard lock(mu_);
    waiters_.erase(waiter);
  }
  // Drops every waiter still parked: their handlers are destroyed unrun,
  // which hands the frames to the context for destruction.
  void close() {
    // Swapped out so that the lot's lock is not held below: dropping a handler runs destructors,
    // and a waiter destroyed by them may call remove(), which locks mu_ again.
    std::unordered_map<Parked*, std::weak_ptr<Parked>> waiters;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      waiters.swap(waiters_);
    }
    for (auto& [raw, weak] : waiters) {
      if (auto waiter = weak.lock()) waiter->abandon();
    }
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  // Keyed by address because ~Parked can no longer get a shared_ptr to itself; weak so that the
  // lot keeps no waiter alive.
  std::unordered_map<Parked*, std::weak_ptr<Parked>> waiters_;
};

namespace {

class ParkingLot : public boost::asio::execution_context::service {
 public:
  using key_type = ParkingLot;
  static boost::asio::execution_context::id id;

  explicit ParkingLot(boost::asio::execution_context& ctx)
      : service(ctx), core_(std::make_shared<LotCore>()) {}
  const std::shared_ptr<LotCore>& core() const { return core_; }

 private:
  // Runs before the scheduler's own shutdown (services shut down newest
  // first), so the frames dropped here are still destroyed by the context.
  void shutdown() override { core_->close(); }

  std::shared_ptr<LotCore> core_;
};

boost::asio::execution_context::id ParkingLot::id;

template <class Handler>
class ResumerImpl : public Parked::Resumer {
 public:
  explicit ResumerImpl(Handler h) : handler_(std::move(h)) {}
  void resume(boost::system::error_code ec) override {
    // Read before the handler is moved from. Posting matters because primitives call wake() with
    // their own mutex held, and a coroutine run inline could try to lock it again.
    auto ex = boost::asio::get_associated_executor(handler_);
    boost::asio::post(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }

 private:
  Handler handler_;
};

}  // namespace

struct ParkAccess {
  static void install(const std::shared_ptr<Parked>& waiter,
                      std::unique_ptr<Parked::Resumer> resumer, std::shared_ptr<LotCore> lot) {
    std::lock_guard lock(waiter->mu_);
    waiter->resumer_ = std::move(resumer);
    waiter->lot_ = std::move(lot);
  }
  static void cancel(Parked& waiter) { waiter.cancel(); }
  static void abandon(Parked& waiter) { waiter.abandon(); }
};

Parked::~Parked() {
  // Still set only if the waiter was neither resumed nor abandoned. Without this the lot would
  // keep a key whose address a new waiter could reuse.
  if (lot_) lot_->remove(this);
}

void Parked::finish(std::unique_ptr<Resumer> resumer, boost::system::error_code ec) {
  std::shared_ptr<LotCore> lot;
  {
    std::lock_guard lock(mu_);
    lot = std::move(lot_);
  }
  if (lot) lot->remove(this);
  // Last, because the coroutine may run on another worker at once and drop its reference to this
  // waiter.
  resumer->resume(ec);
}

void Parked::cancel() {
  std::unique_ptr<Resumer> resumer;
  {
    std::lock_guard lock(mu_);
    if (!resumer_) return;
    resumer = std::move(resumer_);
  }
  finish(std::move(resumer), boost::asio::error::operation_aborted);
}

void Parked::abandon() {
  std::unique_ptr<Resumer> resumer;
  {
    std::lock_guard lock(mu_);
    // Moved to a local so that the handler is destroyed after mu_ is released.
    resumer = std::move(resumer_);
    lot_.reset();
  }
}

namespace {

struct ParkInitiation {
  std::shared_ptr<Parked> waiter;
  std::function<void()> enqueue;

  template <class Handler>
  void operator()(Handler&& handler) {
    using H = std::decay_t<Handler>;
    auto ex = boost::asio::get_associated_executor(handler);
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    auto lot = boost::asio::use_service<ParkingLot>(ctx).core();

    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // Holds the waiter weakly, so a slot that outlives the wait does not extend its life.
      slot.assign([weak = std::weak_ptr<Parked>(waiter)](boost::asio::cancellation_type type) {
        if (type == boost::asio::cancellation_type::none) return;
        if (auto w = weak.lock()) ParkAccess::cancel(*w);
      });
    }
    // Installed before add(), so that a close() which finds the waiter in the lot also finds a
    // handler to drop.
    ParkAccess::install(waiter, std::make_unique<ResumerImpl<H>>(std::forward<Handler>(handler)),
                        lot);
    if (!lot->add(waiter)) {
      // The context is going away: nothing will ever resume this coroutine.
      ParkAccess::abandon(*waiter);
      return;
    }
    // Runs last because it may wake the waiter immediately, and a wake before the handler is
    // installed would return false and be lost.
    enqueue();
  }
};

}  // namespace

boost::asio::awaitable<void> park(std::shared_ptr<Parked> waiter, std::function<void()> enqueue) {
  ParkInitiation init{std::move(waiter), std::move(enqueue)};
  auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                        void(boost::system::error_code)>(
      std::move(init), boost::asio::use_awaitable);
  co_await std::move(op);
}

}  // namespace ormelk::runtime::detail
