#include "runtime/serial_queue.hpp"

#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>

namespace ormelk::runtime {

struct SerialQueue::State {
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  bool draining = false;  // a pool job runs (or is queued to run) the jobs
};

namespace {

// Takes every waiting job out and ends the draining; the jobs are destroyed
// by the caller, outside the lock.
std::deque<std::function<void()>> take_all(SerialQueue::State& state) {
  std::lock_guard lock(state.mu);
  state.draining = false;
  return std::move(state.jobs);
}

// The pool job that runs the queue's jobs back to back until none is left.
// Destroyed unrun (the pool stopped), it drops the waiting jobs with it.
class Drain {
 public:
  Drain(std::shared_ptr<SerialQueue::State> state, BlockingPool* pool)
      : state_(std::move(state)), pool_(pool) {}
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  ~Drain() {
    if (!ran_) take_all(*state_);
  }

  void run() {
    ran_ = true;
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(state_->mu);
        if (state_->jobs.empty()) {
          state_->draining = false;
          return;
        }
        job = std::move(state_->jobs.front());
        state_->jobs.pop_front();
      }
      if (pool_->stopping()) {
        job = nullptr;
        take_all(*state_);
        return;
      }
      try {
        job();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "blocking job fault: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "blocking job fault: unknown exception\n");
      }
    }
  }

 private:
  std::shared_ptr<SerialQueue::State> state_;
  BlockingPool* pool_;
  bool ran_ = false;
};

}  // namespace

SerialQueue::SerialQueue() : state_(std::make_shared<State>()) {}

void SerialQueue::post(BlockingPool& pool, std::function<void()> job) const {
  {
    std::lock_guard lock(state_->mu);
    state_->jobs.push_back(std::move(job));
    if (state_->draining) return;
    state_->draining = true;
  }
  auto drain = std::make_shared<Drain>(state_, &pool);
  pool.post([drain] { drain->run(); });
}

std::size_t SerialQueue::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->jobs.size();
}

}  // namespace ormelk::runtime
