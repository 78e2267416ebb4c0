#include "base/log.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log_filter.hpp"
#include "base/log_line.hpp"
#include "base/text.hpp"

namespace ormelk::base {
namespace {

constexpr std::size_t kQueueLines = 128000;
constexpr std::size_t kBatchBytes = 64 * 1024;
constexpr auto kDrainWait = std::chrono::milliseconds(1000);
constexpr auto kBatchPause = std::chrono::milliseconds(2);

// Writes all of `data` to standard error; a failed write loses the rest.
void write_stderr(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The formatted lines between the logging threads and the one writer
// thread. It holds at most kQueueLines lines and takes memory only for the
// lines it holds. A push never waits for room: when the queue is full the
// oldest queued line is dropped, so the newest line always gets in. Only a
// push that finds the writer asleep wakes it; while it writes or pauses,
// lines pile up for its next batch. Thread-safe.
class LineQueue {
 public:
  void push(std::string line) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (lines_.size() >= kQueueLines) {
        lines_.pop_front();
        ++dropped_;  // counted, never reported
      }
      lines_.push_back(std::move(line));
      wake = writer_asleep_;
      writer_asleep_ = false;
    }
    if (wake) wake_.notify_one();
  }

  // Asks the writer to write every line pushed so far; true once it has,
  // false after `limit`.
  bool drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = ++drain_asked_;
    wake_.notify_one();
    return drained_cv_.wait_for(lock, limit, [&] { return drained_ >= ticket; });
  }

  // The writer thread's loop; never returns.
  [[noreturn]] void run_writer() {
    std::string batch;
    for (;;) {
      std::deque<std::string> taken;
      std::uint64_t ticket = 0;
      {
        std::unique_lock lock(mutex_);
        while (lines_.empty() && drain_asked_ <= drained_) {
          writer_asleep_ = true;
          wake_.wait(lock);
        }
        writer_asleep_ = false;
        taken.swap(lines_);
        ticket = drain_asked_;
      }
      // Everything taken goes out in few writes.
      for (const std::string& line : taken) {
        batch += line;
        if (batch.size() >= kBatchBytes) {
          write_stderr(batch);
          batch.clear();
        }
      }
      write_stderr(batch);
      batch.clear();
      const bool wrote = !taken.empty();
      taken = {};  // the memory of a burst goes back at once
      {
        std::lock_guard lock(mutex_);
        drained_ = ticket;
      }
      drained_cv_.notify_all();
      if (wrote) pause();
    }
  }

 private:
  // After a batch the writer waits a moment before it looks again: lines
  // that come meanwhile make the next batch without waking it one by one
  // (a wake-up costs the logging thread a system call). A drain ends the
  // pause at once; a line that comes once the queue has stayed empty wakes
  // the writer at once.
  void pause() {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, kBatchPause, [&] { return drain_asked_ > drained_; });
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_cv_;
  std::deque<std::string> lines_;
  std::uint64_t dropped_ = 0;
  bool writer_asleep_ = false;
  std::uint64_t drain_asked_ = 0;
  std::uint64_t drained_ = 0;
};

// The installed logger. Created once and never destroyed: the writer thread
// is let go without a join, so a writer stuck on a blocked standard error
// cannot hold up the end of the process.
struct Installed {
  LogFilter filter;
  bool colour = true;
  LineQueue queue;
};

std::atomic<Installed*> g_installed{nullptr};
std::atomic<bool> g_released{false};
std::mutex g_install_mutex;

}  // namespace

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    release();
    active_ = other.active_;
    other.active_ = false;
  }
  return *this;
}

void LogGuard::release() noexcept {
  if (!active_) return;
  active_ = false;
  Installed* installed = g_installed.load(std::memory_order_acquire);
  if (installed == nullptr) return;
  // Nothing logged from here on reaches the queue, so the drain is bounded.
  g_released.store(true, std::memory_order_release);
  try {
    installed->queue.drain(kDrainWait);
  } catch (...) {
    // Release never fails; lines still queued are lost.
  }
}

LogGuard init_logging(bool verbose) {
  std::lock_guard lock(g_install_mutex);
  if (g_installed.load(std::memory_order_acquire) != nullptr) {
    throw std::logic_error("the process-wide logger is already installed");
  }
  auto installed = std::make_unique<Installed>();
  installed->filter = LogFilter::from_variable(std::getenv(kLogFilterVariable), verbose);
  installed->colour = colour_from_no_color(std::getenv("NO_COLOR"));
  try {
    std::thread writer([queue = &installed->queue] {
      pthread_setname_np(pthread_self(), "ormelk-log");
      queue->run_writer();
    });
    writer.detach();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("failed to start the log writer thread: ") + e.what());
  }
  // Deliberately leaked: see Installed.
  g_installed.store(installed.release(), std::memory_order_release);
  LogGuard guard;
  guard.active_ = true;
  return guard;
}

bool log_enabled(LogLevel level, std::string_view target) {
  if (g_released.load(std::memory_order_acquire)) return false;
  const Installed* installed = g_installed.load(std::memory_order_acquire);
  if (installed == nullptr) return level >= LogLevel::Info;
  return installed->filter.enabled(level, target);
}

void log_write(LogLevel level, std::string_view target, std::string_view message) {
  if (g_released.load(std::memory_order_acquire)) return;
  Installed* installed = g_installed.load(std::memory_order_acquire);
  if (installed == nullptr) {
    write_stderr(format_log_line(log_clock_now(), level, target, message, false));
    return;
  }
  installed->queue.push(
      format_log_line(log_clock_now(), level, target, message, installed->colour));
}

std::string escape_control(std::string_view text) {
  // Most text is printable ASCII, which stays as it is.
  if (std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 0x20 && c < 0x7f) || c == '\t';
      })) {
    return std::string(text);
  }
  const std::string valid = is_valid_utf8(text) ? std::string(text) : to_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls (CSI among them).
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(valid[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

namespace detail {
std::string escape_path(const std::filesystem::path& path) {
  return escape_control(path_to_text(path));
}
}  // namespace detail

}  // namespace ormelk::base
