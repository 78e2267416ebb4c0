#include "base/log.hpp"

#include <pthread.h>
#include <unistd.h>

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/log_filter.hpp"
#include "base/log_line.hpp"
#include "base/text.hpp"

namespace ormelk::base {
namespace {

constexpr std::size_t kQueueLines = 128000;
constexpr std::size_t kBatchBytes = 64 * 1024;
constexpr auto kDrainWait = std::chrono::milliseconds(1000);

// Writes all of `data` to standard error; a failed write loses the rest.
void write_stderr(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The writer's only sink. It runs on the writer thread alone: lines are
// collected while more are queued and written out when the queue is empty
// (or the batch is large), so a burst costs few writes. A flush writes what
// is collected and acknowledges it to the thread that asked.
class StderrSink final : public spdlog::sinks::sink {
 public:
  void set_pool(spdlog::details::thread_pool* pool) { pool_ = pool; }

  void log(const spdlog::details::log_msg& msg) override {
    batch_.append(msg.payload.data(), msg.payload.size());
    if (batch_.size() >= kBatchBytes || pool_ == nullptr || pool_->queue_size() == 0) write_out();
  }

  void flush() override {
    write_out();
    {
      std::lock_guard lock(mutex_);
      ++flushes_;
    }
    flushed_.notify_all();
  }

  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  std::uint64_t flushes() {
    std::lock_guard lock(mutex_);
    return flushes_;
  }

  // Waits until more than `seen` flushes have completed, at most `limit`.
  bool wait_flush_after(std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return flushed_.wait_for(lock, limit, [&] { return flushes_ > seen; });
  }

 private:
  void write_out() {
    write_stderr(batch_);
    batch_.clear();
  }

  spdlog::details::thread_pool* pool_ = nullptr;
  std::string batch_;
  std::mutex mutex_;
  std::condition_variable flushed_;
  std::uint64_t flushes_ = 0;
};

// The installed logger. Created once and never destroyed: the writer thread
// is let go without a join, so a writer stuck on a blocked standard error
// cannot hold up the end of the process.
struct Installed {
  LogFilter filter;
  bool colour = true;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<StderrSink> sink;
  std::shared_ptr<spdlog::async_logger> logger;
};

std::atomic<Installed*> g_installed{nullptr};
std::atomic<bool> g_released{false};
std::mutex g_install_mutex;

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return spdlog::level::trace;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

void name_writer_thread() { pthread_setname_np(pthread_self(), "ormelk-log"); }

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
    const auto seen = installed->sink->flushes();
    // The flush request goes in behind every queued line. With the overrun
    // policy it never waits for room, so the 100 ms room limit is met by
    // construction; the worker acknowledges once all lines before it are
    // written.
    installed->logger->flush();
    installed->sink->wait_flush_after(seen, kDrainWait);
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
    installed->pool =
        std::make_shared<spdlog::details::thread_pool>(kQueueLines, 1, name_writer_thread);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("failed to start the log writer thread: ") + e.what());
  }
  installed->sink = std::make_shared<StderrSink>();
  installed->sink->set_pool(installed->pool.get());
  // spdlog's queue cannot drop the newest line when it is full; the only
  // policy that never makes a logging thread wait is overrun_oldest, which
  // drops the oldest queued line instead. Lines are lost either way under
  // overload; no logging thread ever stalls.
  installed->logger = std::make_shared<spdlog::async_logger>(
      "ormelk", installed->sink, installed->pool, spdlog::async_overflow_policy::overrun_oldest);
  installed->logger->set_level(spdlog::level::trace);
  installed->logger->flush_on(spdlog::level::off);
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
  const std::string line =
      format_log_line(log_clock_now(), level, target, message, installed->colour);
  installed->logger->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
}

std::string escape_control(std::string_view text) {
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
