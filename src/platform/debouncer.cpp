/*
 * Gathers raw inotify changes per path and passes them on once a path goes quiet, or at intervals
 * while it keeps changing. One thread loops in run(): it sleeps in poll until an event, a wake-up
 * or the nearest deadline, feeds what it read into the debouncer, then delivers what has come due.
 * The pending map is used on that thread alone and so has no lock; other threads signal it through
 * an eventfd.
 */
#include "platform/debouncer.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/error.hpp"
#include "platform/inotify.hpp"

namespace ormelk::platform {

void Debouncer::touch(const std::filesystem::path& path, Clock::time_point now) {
  auto [it, inserted] = pending_.try_emplace(path, Pending{now, now, false});
  if (!inserted) it->second.last = now;
}

void Debouncer::shrunk(const std::filesystem::path& path) {
  auto it = pending_.find(path);
  if (it != pending_.end()) it->second.shrunk = true;
}

std::vector<DebouncedEvent> Debouncer::take_due(Clock::time_point now) {
  std::vector<DebouncedEvent> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    Pending& p = it->second;
    // Tested first, so a path that has gone quiet gives one Settled entry and no Continuing beside
    // it.
    if (now - p.last >= quiet_) {
      due.push_back({it->first, DebouncedKind::Settled, p.shrunk});
      it = pending_.erase(it);
      continue;
    }
    if (now - p.first >= quiet_) {
      // The shrunk mark stays on the pending entry and is handed out with the later Settled.
      due.push_back({it->first, DebouncedKind::Continuing, false});
      p.first = now;
    }
    ++it;
  }
  return due;
}

std::optional<Debouncer::Clock::time_point> Debouncer::next_deadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& [path, p] : pending_) {
    // A Continuing report moves first past last, so the earlier one counts. With a quiet time of
    // 100 ms and changes at 0 and 90, Continuing comes at 100 and sets first to 100; the next
    // deadline is 90 + 100 = 190, when the path settles.
    Clock::time_point t = std::min(p.first, p.last) + quiet_;
    if (!next || t < *next) next = t;
  }
  return next;
}

DebouncedNotifier::DebouncedNotifier(std::chrono::milliseconds quiet, ReportHandler handler)
    : notifier_(std::make_unique<InotifyNotifier>()),
      debouncer_(quiet),
      handler_(std::move(handler)) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    throw base::ServiceError::watcher(fmt::format("eventfd failed: {}", std::strerror(errno)));
  }
  // The destructor does not run when a constructor throws, so a failed thread start has to close
  // the descriptor here.
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    ::close(wake_fd_);
    throw base::ServiceError::watcher(fmt::format("cannot start notifier thread: {}", e.what()));
  }
}

DebouncedNotifier::~DebouncedNotifier() {
  // Set before the wake-up, so the thread finds the flag when poll returns; the descriptor is
  // closed only after the join, as the thread still uses it.
  stopping_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  ::close(wake_fd_);
}

void DebouncedNotifier::wake() {
  std::uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  (void)ignored;
}

std::vector<std::filesystem::path> DebouncedNotifier::watch(const std::filesystem::path& root) {
  return notifier_->watch_recursive(root);
}

void DebouncedNotifier::watch_when_present(const std::filesystem::path& root) {
  notifier_->watch_when_present(root);
  wake();  // so that the thread starts looking for it
}

void DebouncedNotifier::run() {
  using Clock = Debouncer::Clock;
  auto deliver = [this](NotifierReport report) {
    try {
      handler_(std::move(report));
    } catch (...) {
      // A handler fault must not end the notifier.
    }
  };
  auto take = [&](InotifyBatch& batch) {
    Clock::time_point now = Clock::now();
    // Changes go in before the shrunk marks, which only stick to pending paths.
    for (const auto& path : batch.changed) debouncer_.touch(path, now);
    for (const auto& path : batch.shrunk) debouncer_.shrunk(path);
    for (auto& text : batch.errors) deliver(NotifierError{std::move(text)});
    if (batch.overflow) deliver(NotifierOverflow{});
    for (auto& root : batch.roots_gone) deliver(NotifierRootGone{std::move(root)});
    for (auto& root : batch.roots_back) deliver(NotifierRootBack{std::move(root)});
    for (auto& root : batch.roots_appeared) deliver(NotifierRootAppeared{std::move(root)});
    for (auto& link : batch.links_skipped) deliver(NotifierLinkSkipped{std::move(link)});
  };
  // How often a root that is gone is looked for.
  constexpr int kMissingRootPollMs = 1000;
  for (;;) {
    int timeout_ms = -1;
    if (auto deadline = debouncer_.next_deadline()) {
      // Rounded up: rounding down would wake poll before the deadline and spin with a timeout of
      // 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    const bool missing = notifier_->roots_missing();
    if (missing && (timeout_ms < 0 || timeout_ms > kMissingRootPollMs)) {
      timeout_ms = kMissingRootPollMs;
    }
    pollfd fds[2] = {{notifier_->fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno != EINTR) {
      deliver(NotifierError{fmt::format("poll failed: {}", std::strerror(errno))});
      return;
    }
    if (n > 0 && (fds[1].revents & POLLIN)) {
      if (stopping_) return;
      std::uint64_t count = 0;
      // Resets the eventfd counter; otherwise poll would return at once on every turn.
      ssize_t ignored = ::read(wake_fd_, &count, sizeof count);  // woken for a new root
      (void)ignored;
    }
    if (n > 0 && (fds[0].revents & POLLIN)) {
      InotifyBatch batch = notifier_->read_pending();
      take(batch);
    }
    if (missing) {
      InotifyBatch back = notifier_->rewatch_missing();
      take(back);
    }
    // Runs after the new events are applied, so a path changed just now starts its quiet time
    // afresh.
    std::vector<DebouncedEvent> due = debouncer_.take_due(Clock::now());
    if (!due.empty()) deliver(std::move(due));
  }
}

}  // namespace ormelk::platform
