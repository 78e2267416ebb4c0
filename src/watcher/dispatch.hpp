// The two stages between the notifier's thread and the file-event tasks:
// EventQueue bounds the settled paths waiting for the runtime, and
// PathRunner runs the processing of each path one run at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "runtime/semaphore.hpp"

namespace ormelk::watcher {

// Paths handed from the notifier's thread to the runtime and not yet taken.
// At most `capacity` paths are handed over at a time; a path already waiting
// is not queued twice. Paths reported while the hand-over is full are kept,
// each once, and handed over one by one as earlier ones are taken, so no
// settled path is lost; what is kept is bounded by the distinct paths that
// were reported. A closed queue drops everything. Thread-safe.
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}

  // True when the caller should hand the path over now (and call taken()
  // once the runtime has it); false when it is already waiting, was kept
  // for later, or the queue is closed.
  bool offer(const std::filesystem::path& path);
  // Marks `path` as taken. Gives the next kept path, which the caller hands
  // over like an accepted offer.
  std::optional<std::filesystem::path> taken(const std::filesystem::path& path);
  // Every later offer fails and the kept paths are dropped.
  void close();

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::set<std::filesystem::path> waiting_;
  std::set<std::filesystem::path> kept_;
  bool closed_ = false;
};

// Runs of different paths at a time by default: two per usable core,
// between 4 and 8. Enough to keep the parsers and the one writer busy; the
// transcripts read and parsed ahead of the writer (and their threads) stay
// that few.
std::size_t default_parallel_runs();

// Runs `process` for submitted paths as detached tasks on `executor`. Runs of
// one path never overlap: a path submitted while it runs is run exactly once
// more after the current run, however often it was submitted meanwhile.
// Different paths run in parallel, at most `parallel` at a time; the others
// wait in arrival order as suspended tasks (no thread, no file read), which
// is the back-pressure of the writer on the readers and parsers. A run that
// throws is logged and counts as ended. Thread-safe; share it by shared_ptr.
class PathRunner : public std::enable_shared_from_this<PathRunner> {
 public:
  using Process = std::function<boost::asio::awaitable<void>(std::filesystem::path)>;

  PathRunner(boost::asio::any_io_executor executor, Process process,
             std::size_t parallel = default_parallel_runs())
      : executor_(std::move(executor)), process_(std::move(process)), slots_(parallel) {}

  void submit(const std::filesystem::path& path);
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  static boost::asio::awaitable<void> run_path(std::shared_ptr<PathRunner> self,
                                               std::filesystem::path path);

  boost::asio::any_io_executor executor_;
  Process process_;
  runtime::AsyncSemaphore slots_;  // one per run in progress
  std::mutex mutex_;
  std::map<std::filesystem::path, bool> running_;  // path -> run once more
};

}  // namespace ormelk::watcher
