/*
 * Keeps bursts of file events in bounds. EventQueue tracks under one mutex which paths are handed
 * over and which are held back; PathRunner keeps an entry for a path until its last run ends, with
 * a flag that asks for one more.
 */
#include "watcher/dispatch.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "runtime/cores.hpp"
#include "runtime/runtime.hpp"

namespace ormelk::watcher {
namespace fs = std::filesystem;

bool EventQueue::offer(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (closed_ || waiting_.contains(path)) return false;
  if (waiting_.size() >= capacity_) {
    kept_.insert(path);
    return false;
  }
  // The path may still be kept from a moment when the queue was full; left there, it would be
  // handed over twice.
  kept_.erase(path);
  return waiting_.insert(path).second;
}

std::optional<fs::path> EventQueue::taken(const fs::path& path) {
  std::lock_guard lock(mutex_);
  waiting_.erase(path);
  if (closed_ || kept_.empty() || waiting_.size() >= capacity_) return std::nullopt;
  // The first in path order, not the first to arrive.
  fs::path next = std::move(kept_.extract(kept_.begin()).value());
  waiting_.insert(next);
  return next;
}

void EventQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  kept_.clear();
}

std::size_t default_parallel_runs() {
  const unsigned threads = runtime::usable_cores();
  // 1 core gives 4, 3 give 6, 16 give 8.
  return std::clamp<std::size_t>(2 * std::size_t{threads}, 4, 8);
}

void PathRunner::submit(const fs::path& path) {
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = running_.try_emplace(path, false);
    if (!inserted) {
      it->second = true;
      return;
    }
  }
  runtime::spawn_detached(executor_, run_path(shared_from_this(), path));
}

boost::asio::awaitable<void> PathRunner::run_path(std::shared_ptr<PathRunner> self, fs::path path) {
  for (;;) {
    try {
      runtime::AsyncSemaphore::Permit slot = co_await self->slots_.acquire();
      auto task = self->process_(path);
      co_await std::move(task);
    } catch (const std::exception& e) {
      base::log_error("ormelk::watcher", "File event for {} failed: {}", base::path_to_text(path),
                      e.what());
    }
    // Flag test and erase share one lock, or a submit in between would set a flag that no run
    // reads. The slot is already released, so a repeated run waits for one again.
    std::lock_guard lock(self->mutex_);
    auto it = self->running_.find(path);
    if (!it->second) {
      self->running_.erase(it);
      break;
    }
    it->second = false;
  }
}

}  // namespace ormelk::watcher
