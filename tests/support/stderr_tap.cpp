/*
 * Redirects descriptor 2 into a pipe and collects its bytes on a thread, so output written below
 * the C++ streams is caught too. Text and waiters share one mutex and condition variable.
 */
#include "support/stderr_tap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace ormelk::testing {

StderrTap::StderrTap() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Asking for a number of at least 3 keeps the saved copy clear of the standard descriptors.
  saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_ < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("dup2 failed");
  }
  ::close(fds[1]);
  // Set before the thread starts, since the thread reads it without the lock.
  read_end_ = fds[0];
  reader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read_end_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      text_.append(buffer, static_cast<std::size_t>(n));
      grown_.notify_all();
    }
  });
}

StderrTap::~StderrTap() {
  // Putting the old descriptor back closes the pipe's last write end, which
  // ends the reader.
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  reader_.join();
  ::close(read_end_);
}

bool StderrTap::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Searches everything collected so far, so text written before the call matches at once.
  return grown_.wait_for(lock, timeout, [&] { return text_.find(text) != std::string::npos; });
}

std::string StderrTap::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

}  // namespace ormelk::testing
