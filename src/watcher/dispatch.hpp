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
#include <set>

namespace ormelk::watcher {

// Paths handed from the notifier's thread to the runtime and not yet taken.
// A path already waiting is not queued twice; a full or closed queue drops
// the path. Thread-safe.
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}

  // True when the caller should hand the path over (and call taken() once
  // the runtime has it).
  bool offer(const std::filesystem::path& path);
  void taken(const std::filesystem::path& path);
  // Every later offer fails.
  void close();

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::set<std::filesystem::path> waiting_;
  bool closed_ = false;
};

// Runs `process` for submitted paths as detached tasks on `executor`. Runs of
// one path never overlap: a path submitted while it runs is run exactly once
// more after the current run, however often it was submitted meanwhile.
// Different paths run in parallel. A run that throws is logged and counts as
// ended. Thread-safe; share it by shared_ptr.
class PathRunner : public std::enable_shared_from_this<PathRunner> {
 public:
  using Process = std::function<boost::asio::awaitable<void>(std::filesystem::path)>;

  PathRunner(boost::asio::any_io_executor executor, Process process)
      : executor_(std::move(executor)), process_(std::move(process)) {}

  void submit(const std::filesystem::path& path);
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  static boost::asio::awaitable<void> run_path(std::shared_ptr<PathRunner> self,
                                               std::filesystem::path path);

  boost::asio::any_io_executor executor_;
  Process process_;
  std::mutex mutex_;
  std::map<std::filesystem::path, bool> running_;  // path -> run once more
};

}  // namespace ormelk::watcher
