/*
 * Runs child processes for tests and talks to local HTTP ports. The constructor spawns the child
 * with pipes on its outputs and starts three threads: one feeds stdin, two append output to
 * buffers guarded by a mutex. wait() reaps the child and joins the readers, so the captured output
 * is complete once it gives a status, and run_process builds on that. The socket helpers at the
 * end are independent of the class: they pick a port and poll it until a server answers.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace ormelk::testing {

// Shared between one reader thread and the callers: `mu` guards `text` and `done`, and `cv` is
// notified after each change. `done` means end of output, so no more text will come.
struct ChildProcess::Output {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string text;
  bool done = false;
};

namespace {

void drain(int fd, ChildProcess::Output* out);

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                           std::optional<std::string> stdin_text, bool keep_stdin_open)
    : out_(new Output), err_(new Output) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splitting at the first '=' keeps later ones in the value: "A=b=c" becomes A with "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // Pointers are taken only after env_strings is full, since another push_back could move the
  // strings. Both arrays end with the null pointer that exec expects.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the child from inheriting the original pipe ends; the dup2 copies on 0, 1
  // and 2 do survive. Without it the child would hold the write end of its own stdin and never see
  // end of file.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_text) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addclose(&actions, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals and the signal mask pass through exec, so these are reset; otherwise a SIGTERM
  // ignored or blocked in the test process would not stop the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawn returns the error number itself instead of setting errno. The parent's copies of
  // the child's ends are already closed, which the readers need to reach end of file.
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  out_thread_ = std::thread(drain, out_pipe[0], out_);
  err_thread_ = std::thread(drain, err_pipe[0], err_);
  std::string text = stdin_text.value_or("");
  int in_fd = in_pipe[1];
  if (keep_stdin_open) stdin_fd_ = in_fd;
  // Writing from its own thread keeps the constructor from blocking when the text is larger than
  // the pipe holds and the child is slow to read. A short write goes on from `off`.
  in_thread_ = std::thread([in_fd, text, keep_stdin_open] {
    std::size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(in_fd, text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    if (!keep_stdin_open) ::close(in_fd);
  });
}

void ChildProcess::close_stdin() {
  // The writer must be finished before its descriptor is closed. Without keep_stdin_open the
  // thread has closed it and stdin_fd_ is still -1, so this just joins; a second call does
  // nothing.
  if (in_thread_.joinable()) in_thread_.join();
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

ChildProcess::~ChildProcess() {
  // The kill comes first because the threads may be blocked on the child's pipes. The buffers are
  // deleted last, after the readers that append to them have been joined.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  close_stdin();
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  delete out_;
  delete err_;
}

void ChildProcess::signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so nothing is sent after
  // status_ is set.
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 10 ms without blocking, and at least once even with a zero time-out. A reaped
  // status is kept, as waitpid can give it only once.
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (out_thread_.joinable()) out_thread_.join();
      if (err_thread_.joinable()) err_thread_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(err_->mu);
  return err_->cv.wait_for(lock, timeout, [&] {
    // The end of output also wakes the wait, so a dead child does not cost the full time-out. The
    // second search tells the two cases apart and still finds text written just before the end.
    return err_->text.find(text) != std::string::npos || err_->done;
  }) && err_->text.find(text) != std::string::npos;
}

std::string ChildProcess::out() const {
  std::lock_guard lock(out_->mu);
  return out_->text;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(err_->mu);
  return err_->text;
}

namespace {

void drain(int fd, ChildProcess::Output* out) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The lock is scoped to one pass of the loop, so it is not held during a blocking read.
    std::lock_guard lock(out->mu);
    out->text.append(buf, static_cast<std::size_t>(n));
    out->cv.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(out->mu);
  out->done = true;
  out->cv.notify_all();
}

}  // namespace

ProcessResult run_process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                          std::string stdin_text, std::chrono::milliseconds timeout) {
  ChildProcess child(std::move(argv), std::move(env), std::move(stdin_text));
  auto status = child.wait(timeout);
  if (!status) {
    child.signal(SIGKILL);
    // Reaps the killed child and completes its output. `status` stays empty, so the result is -1
    // and not 137.
    child.wait();
  }
  return {status.value_or(-1), child.out(), child.err()};
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back in network byte
  // order.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace ormelk::testing

namespace ormelk::testing {

std::string http_get_raw(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end the
    // test process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      // "Connection: close" makes the server's close mark the end of the answer, so no length
      // needs parsing.
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

bool wait_for_http(int port, const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Any answer counts, even an error status such as 404 or 500. A zero time-out gives false
    // without trying.
    if (!http_get_raw(port, path).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace ormelk::testing
