/*
 * Keeps a count of tries and at most one current timer for each path whose store failed. failed()
 * sets the timer, its handler submits the path again, and the end of that run comes back as
 * failed() or done().
 */
#include "watcher/store_retry.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"

namespace ormelk::watcher {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "ormelk::watcher";

}  // namespace

void StoreRetries::bind(Submit submit) {
  std::lock_guard lock(mutex_);
  submit_ = std::move(submit);
}

void StoreRetries::failed(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (stopped_ || !submit_) return;
  Pending& pending = pending_[path];
  if (pending.tries >= delays_.tries) {
    base::log_error(kTarget, "Gave up storing {} after {} tries; its next change tries again",
                    base::path_to_text(path), pending.tries);
    pending_.erase(path);
    return;
  }
  std::chrono::milliseconds delay = delays_.first;
  // With the default delays, tries of 0, 1 and 2 give 1000, 2000 and 4000 ms; at 9 the doubling
  // reaches 512000 and is cut to 300000.
  for (std::size_t i = 0; i < pending.tries && delay < delays_.longest; ++i) delay *= 2;
  delay = std::min(delay, delays_.longest);
  ++pending.tries;
  base::log_warn(kTarget, "Retrying the store of {} in {} ms (try {} of {})",
                 base::path_to_text(path), delay.count(), pending.tries, delays_.tries);

  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, delay);
  pending.timer = timer;
  timer->async_wait([self = shared_from_this(), path, timer](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled by stop()
    Submit submit;
    {
      std::lock_guard lock(self->mutex_);
      if (self->stopped_) return;
      auto it = self->pending_.find(path);
      // A later failed() may have replaced the timer while this handler was queued; only the
      // current one may submit.
      if (it == self->pending_.end() || it->second.timer != timer) return;
      // An empty timer means the try is under way: done() may now erase the entry, while failed()
      // still finds its count.
      it->second.timer.reset();
      submit = self->submit_;
    }
    // Called without the lock, because the run may come back into failed() or done().
    submit(path);
  });
}

void StoreRetries::done(const fs::path& path) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(path);
  if (it == pending_.end() || it->second.timer) return;  // a try is still due
  pending_.erase(it);
}

void StoreRetries::stop() {
  std::map<fs::path, Pending> pending;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    pending.swap(pending_);
    submit_ = nullptr;
  }
  for (auto& [path, entry] : pending) {
    if (entry.timer) entry.timer->cancel();
  }
}

}  // namespace ormelk::watcher
