// Stores that failed for a cause that may pass (a busy or locked database, a
// full disk) are run again after a growing delay, so that a transcript that
// no longer changes (a finished session) is still stored once the cause is
// gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace ormelk::watcher {

// The delays between tries: `first`, doubled after each try up to `longest`,
// for at most `tries` tries after the first failure.
struct RetryDelays {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds longest{std::chrono::minutes(5)};
  std::size_t tries = 12;
};

// One pending try per path at most. Thread-safe; share it by shared_ptr.
class StoreRetries : public std::enable_shared_from_this<StoreRetries> {
 public:
  using Submit = std::function<void(const std::filesystem::path&)>;

  StoreRetries(boost::asio::any_io_executor executor, RetryDelays delays = {})
      : executor_(std::move(executor)), delays_(delays) {}

  // Where a due try goes (the watcher's path runner); set once before use.
  void bind(Submit submit);
  // After a store of `path` failed for a cause that may pass: submits the
  // path again after the next delay, logging WARN "Retrying the store of {}
  // in {} ms (try {} of {})"; once the tries are used up, logs ERROR and
  // forgets the path (its next change tries again).
  void failed(const std::filesystem::path& path);
  // After any other end of a run of `path`: its count of tries starts anew.
  void done(const std::filesystem::path& path);
  // Cancels every pending try; later failures are not retried.
  void stop();

 private:
  struct Pending {
    std::size_t tries = 0;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };

  boost::asio::any_io_executor executor_;
  const RetryDelays delays_;
  std::mutex mutex_;
  Submit submit_;
  std::map<std::filesystem::path, Pending> pending_;
  bool stopped_ = false;
};

}  // namespace ormelk::watcher
