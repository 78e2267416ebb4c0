/*
 * Runs queued jobs on threads that come and go with demand. post adds a job and starts a thread
 * when the idle ones cannot cover the queue; worker_loop takes jobs from the front until the pool
 * stops or its wait times out. A thread cannot join itself, so a retiring one leaves its thread
 * object in retired_ for the next post or for shutdown. mu_ guards the queue, both thread lists,
 * idle_ and stopping_; workers let go of it before running a job, and joins happen outside it.
 */
#include "runtime/blocking.hpp"

#include "runtime/pool_link.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <atomic>
#include <cstdio>

namespace ormelk::runtime {

namespace {

std::atomic<BlockingPool*> g_installed{nullptr};

void report_job_fault(const char* what) { std::fprintf(stderr, "blocking job fault: %s\n", what); }

}  // namespace

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : options_(options) {
  // With no threads allowed, post would queue jobs that nothing ever runs.
  if (options_.max_threads == 0) options_.max_threads = 1;
}

// Does not uninstall the pool: an installed one must be uninstalled first, or current() would
// return a dead object.
BlockingPool::~BlockingPool() { shutdown(); }

BlockingPool& BlockingPool::current() {
  if (BlockingPool* pool = g_installed.load(std::memory_order_acquire)) return *pool;
  static BlockingPool fallback;
  return fallback;
}

bool BlockingPool::install(BlockingPool* pool) {
  BlockingPool* expected = nullptr;
  return g_installed.compare_exchange_strong(expected, pool, std::memory_order_acq_rel);
}

void BlockingPool::uninstall(BlockingPool* pool) {
  BlockingPool* expected = pool;
  // Does nothing when another pool is installed, as the exchange needs this very pointer.
  g_installed.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void BlockingPool::post(std::function<void()> job) {
  std::vector<std::thread> retired;
  {
    std::unique_lock lock(mu_);
    if (stopping_) {
      lock.unlock();
      job = nullptr;  // destroyed outside the lock
      return;
    }
    queue_.push_back(std::move(job));
    retired.swap(retired_);
    // A notified worker counts as idle until it has mu_ again, so the whole queue is compared with
    // idle_. With one idle worker, two quick posts give 2 > 1 and start a thread.
    if (queue_.size() > idle_ && threads_.size() < options_.max_threads) {
      try {
        // The new thread first waits for mu_, so it is in threads_ before it can look itself up to
        // retire.
        std::thread t([this] { worker_loop(); });
        auto id = t.get_id();
        threads_.emplace(id, std::move(t));
      } catch (const std::system_error&) {
        // No new thread: the job waits for a running one; with none at all it
        // cannot run, so the caller gets the failure.
        if (threads_.empty()) {
          // Moved out so that the job's captures are destroyed after the unlock; their destructors
          // may then call the pool.
          auto dropped = std::move(queue_.back());
          queue_.pop_back();
          lock.unlock();
          for (auto& t : retired) t.join();
          throw;
        }
      }
    }
    cv_.notify_one();
  }
  for (auto& t : retired) t.join();
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++idle_;
      bool woken = cv_.wait_for(lock, options_.idle_timeout,
                                [this] { return !queue_.empty() || stopping_; });
      --idle_;
      // The wait timed out with the queue still empty and the pool not stopping.
      if (!woken) {
        // Retire: hand our own thread object to whoever joins next.
        auto it = threads_.find(std::this_thread::get_id());
        retired_.push_back(std::move(it->second));
        threads_.erase(it);
        return;
      }
    }
    if (stopping_) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      report_job_fault(e.what());
    } catch (...) {
      report_job_fault("unknown exception");
    }
    // Destroys the captures while mu_ is free, before the worker waits for more work.
    job = nullptr;
    lock.lock();
  }
}

void BlockingPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty() && retired_.empty()) return;
    stopping_ = true;
    dropped.swap(queue_);
    // Emptying threads_ under the lock leaves each thread to be joined by one caller only.
    for (auto& [id, t] : threads_) threads.push_back(std::move(t));
    threads_.clear();
    for (auto& t : retired_) threads.push_back(std::move(t));
    retired_.clear();
  }
  cv_.notify_all();
  // Workers need mu_ to see stopping_ and leave, so joining under the lock would deadlock.
  for (auto& t : threads) t.join();
  // Only now, with no job running, may the dropped jobs' captures go.
  dropped.clear();
}

bool BlockingPool::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::size_t BlockingPool::queued_count() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

namespace detail {

BlockingPool& pool_for(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  // Asked first because use_service would add a PoolLink to a context that has none.
  if (boost::asio::has_service<PoolLink>(ctx)) {
    if (BlockingPool* pool = boost::asio::use_service<PoolLink>(ctx).pool()) return *pool;
  }
  return BlockingPool::current();
}

}  // namespace detail

}  // namespace ormelk::runtime
