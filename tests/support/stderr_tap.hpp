// Standard error of this process read back while a test runs: a line that
// background work writes can be waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace ormelk::testing {

// While one lives, file descriptor 2 is a pipe whose bytes a thread collects;
// the destructor puts the old standard error back. One at a time.
class StderrTap {
 public:
  StderrTap();
  ~StderrTap();
  StderrTap(const StderrTap&) = delete;
  StderrTap& operator=(const StderrTap&) = delete;

  // Waits until what was written holds `text`; false after the time-out.
  bool wait_for(const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string text() const;

 private:
  int saved_ = -1;
  int read_end_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable grown_;
  std::string text_;
  std::thread reader_;
};

}  // namespace ormelk::testing
