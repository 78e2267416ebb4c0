#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/timeout.hpp"

extern char** environ;

namespace ormelk::platform {

namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

[[noreturn]] void throw_errno(int err, const char* what) {
  throw std::system_error(err, std::generic_category(), what);
}

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec descriptor numbered 3 or above, so that a service started
// with a standard stream closed never hands the child a pipe end in the
// place where it will dup2 another one.
Fd above_stdio(int fd) {
  if (fd >= 3) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) throw_errno(err, "fcntl");
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
  Fd r(fds[0]);
  Fd w(fds[1]);
  Pipe p;
  p.read = above_stdio(r.release());
  p.write = above_stdio(w.release());
  return p;
}

// A child that ends without reading all its input must not end us: writes
// into its closed pipe give EPIPE instead of SIGPIPE. Done once, and only
// when nobody has installed a handler of their own.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

// Waits for the child behind `pidfd` on a thread of its own, closes the
// descriptor once the child has been reaped and tells `groups`. Used for
// children nobody waits for any more; the thread lives exactly as long as
// the child.
void reap_in_background(int pidfd, std::shared_ptr<ChildGroups> groups, pid_t group) {
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0 &&
      info.si_pid != 0) {
    ::close(pidfd);
    ChildRegistration::leader_reaped(*groups, group);
    return;
  }
  // The descriptor may have been left non-blocking, which would make the
  // waiting waitid below fail at once with EAGAIN.
  int flags = ::fcntl(pidfd, F_GETFL);
  if (flags >= 0) ::fcntl(pidfd, F_SETFL, flags & ~O_NONBLOCK);
  try {
    std::thread([pidfd, groups, group] {
      siginfo_t done{};
      while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &done, WEXITED) != 0 && errno == EINTR) {
      }
      ::close(pidfd);
      ChildRegistration::leader_reaped(*groups, group);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays unreaped until this process ends
    // (and registered, so that a shutdown still stops it).
    ::close(pidfd);
  }
}

// One running child and our ends of its pipes. Whoever drops the last
// reference before the child has been reaped hands it to the background
// reaper.
struct ChildRun {
  ChildRun(const asio::any_io_executor& ex, std::shared_ptr<ChildGroups> groups)
      : in(ex), out(ex), err(ex), exit_watch(ex), groups(std::move(groups)) {}
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;
  ~ChildRun() {
    if (group <= 0) return;
    if (!reaped && exit_watch.is_open()) reap_in_background(exit_watch.release(), groups, group);
  }

  Descriptor in;
  Descriptor out;
  Descriptor err;
  Descriptor exit_watch;  // the pidfd
  std::shared_ptr<ChildGroups> groups;
  pid_t group = 0;  // the child's pid, which is its session's and group's id; 0 before the start
  std::string input;
  std::string out_bytes;
  std::string err_bytes;
  bool reaped = false;
  int wait_error = 0;
  int exit_code = -1;
  int term_signal = 0;
};

struct SpawnActions {
  SpawnActions() {
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) throw_errno(rc, "posix_spawn");
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
      posix_spawn_file_actions_destroy(&actions);
      throw_errno(rc, "posix_spawn");
    }
  }
  ~SpawnActions() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  void check(int rc) {
    if (rc != 0) throw_errno(rc, "posix_spawn");
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts the child with its standard streams wired to fresh pipes and hands
// our ends and its pidfd to `run`.
void start_child(ChildSpec& spec, ChildRun& run) {
  if (!spec.program.is_absolute()) throw_errno(ENOENT, "program path is not absolute");
  if (spec.input) ignore_sigpipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  std::optional<Pipe> in;
  if (spec.input) in = make_pipe();

  SpawnActions sa;
  if (in) {
    sa.check(posix_spawn_file_actions_adddup2(&sa.actions, in->read.get(), 0));
  } else {
    sa.check(posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0));
  }
  sa.check(posix_spawn_file_actions_adddup2(&sa.actions, out.write.get(), 1));
  sa.check(posix_spawn_file_actions_adddup2(&sa.actions, err.write.get(), 2));
  sa.check(posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3));
  if (!spec.working_folder.empty()) {
    sa.check(posix_spawn_file_actions_addchdir_np(&sa.actions, spec.working_folder.c_str()));
  }
  // A fresh process: nothing blocked, nothing ignored (we ignore SIGPIPE).
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  sa.check(posix_spawnattr_setsigmask(&sa.attr, &none));
  sa.check(posix_spawnattr_setsigdefault(&sa.attr, &all));
  // A session of its own, and so a group (its pid is the id of both), which
  // what it starts stays in unless it makes a session of its own too.
  sa.check(posix_spawnattr_setflags(
      &sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID));

  std::vector<std::string> argv_texts;
  argv_texts.reserve(spec.args.size() + 1);
  argv_texts.push_back(spec.program.string());
  for (auto& a : spec.args) argv_texts.push_back(a);
  std::vector<char*> argv = c_strings(argv_texts);
  std::vector<char*> envp = c_strings(spec.environment);

  const pid_t pid = ChildRegistration::start(*run.groups, [&] {
    pid_t spawned = -1;
    int rc = ::posix_spawn(&spawned, spec.program.c_str(), &sa.actions, &sa.attr, argv.data(),
                           envp.data());
    if (rc != 0) throw_errno(rc, "posix_spawn");
    return spawned;
  });
  run.group = pid;

  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Cannot happen for our own unreaped child short of running out of
    // descriptors; reap it on the spot rather than leave a zombie.
    int e = errno;
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    throw_errno(e, "pidfd_open");
  }
  run.exit_watch.assign(above_stdio(pidfd).release());
  run.out.assign(out.read.release());
  run.err.assign(err.read.release());
  if (in) {
    run.in.assign(in->write.release());
    run.input = std::move(*spec.input);
  }
}

asio::awaitable<void> write_input(std::shared_ptr<ChildRun> run) {
  if (!run->in.is_open()) co_return;
  boost::system::error_code ec;
  co_await asio::async_write(run->in, asio::buffer(run->input),
                             asio::redirect_error(asio::use_awaitable, ec));
  // A child that ends without reading its input (EPIPE) is not our failure.
  run->in.close(ec);
  std::string().swap(run->input);
}

asio::awaitable<void> read_to_end(std::shared_ptr<ChildRun> run, bool standard_error) {
  Descriptor& from = standard_error ? run->err : run->out;
  std::string& into = standard_error ? run->err_bytes : run->out_bytes;
  std::array<char, 65536> chunk;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await from.async_read_some(asio::buffer(chunk),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    into.append(chunk.data(), n);
    if (ec) break;
  }
}

asio::awaitable<void> watch_exit(std::shared_ptr<ChildRun> run) {
  for (;;) {
    boost::system::error_code ec;
    co_await run->exit_watch.async_wait(Descriptor::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    siginfo_t info{};
    const id_t fd = static_cast<id_t>(run->exit_watch.native_handle());
    if (::waitid(P_PIDFD, fd, &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      run->wait_error = errno;
      co_return;
    }
    if (info.si_pid == 0) continue;
    run->reaped = true;
    ChildRegistration::leader_reaped(*run->groups, run->group);
    if (info.si_code == CLD_EXITED) {
      run->exit_code = info.si_status;
    } else {
      run->term_signal = info.si_status;
    }
    co_return;
  }
}

// Ends when the child has been reaped and both pipes are at their end.
asio::awaitable<void> collect(std::shared_ptr<ChildRun> run) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, write_input(run), asio::deferred),
      asio::co_spawn(ex, read_to_end(run, false), asio::deferred),
      asio::co_spawn(ex, read_to_end(run, true), asio::deferred),
      asio::co_spawn(ex, watch_exit(run), asio::deferred));
  auto all = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  co_await std::move(all);
}

constexpr auto kRunPoll = std::chrono::milliseconds(20);

asio::awaitable<void> pause(std::chrono::steady_clock::duration length) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, length);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// True once the child has been reaped and nothing else of its run lives,
// false when `until` came first.
asio::awaitable<bool> wait_for_run(std::shared_ptr<ChildRun> run,
                                   std::chrono::steady_clock::time_point until) {
  if (!run->reaped && run->wait_error == 0) {
    auto now = std::chrono::steady_clock::now();
    auto left = until > now ? until - now : std::chrono::steady_clock::duration::zero();
    auto wait = watch_exit(run);
    co_await runtime::with_timeout(std::move(wait), left);
    if (!run->reaped) co_return false;
  }
  for (;;) {
    if (ChildRegistration::run_ended(*run->groups, run->group)) co_return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return false;
    co_await pause(std::min<std::chrono::steady_clock::duration>(kRunPoll, until - now));
  }
}

// Stops a child past its deadline with its run: SIGTERM, then SIGKILL when
// the child or anything else of its run is still there after `grace`, and
// returns once the child has been reaped and (within another grace) the rest
// has gone. A failed wait leaves the child to the background reaper (the
// ChildRun's destructor).
asio::awaitable<void> stop_child(std::shared_ptr<ChildRun> run, std::chrono::milliseconds grace) {
  ChildRegistration::signal_run(*run->groups, run->group, SIGTERM);
  auto wait = wait_for_run(run, std::chrono::steady_clock::now() + grace);
  if (co_await std::move(wait)) co_return;
  ChildRegistration::signal_run(*run->groups, run->group, SIGKILL);
  if (!run->reaped && run->wait_error == 0) {
    auto last = watch_exit(run);
    co_await std::move(last);
  }
  if (!run->reaped) co_return;
  auto rest = wait_for_run(run, std::chrono::steady_clock::now() + grace);
  co_await std::move(rest);
}

}  // namespace

asio::awaitable<std::optional<ChildExit>> run_child(
    ChildSpec spec, std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  if (!spec.groups) throw_errno(EINVAL, "no ChildGroups");
  auto run = std::make_shared<ChildRun>(ex, spec.groups);
  start_child(spec, *run);

  auto now = std::chrono::steady_clock::now();
  auto remaining = deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
  auto task = collect(run);
  bool ended = co_await runtime::with_timeout(std::move(task), remaining);
  if (!ended) {
    auto stop = stop_child(run, spec.stop_grace);
    co_await std::move(stop);
    co_return std::nullopt;
  }
  if (!run->reaped) throw_errno(run->wait_error != 0 ? run->wait_error : ECHILD, "waitid");

  ChildExit exit;
  exit.exit_code = run->exit_code;
  exit.term_signal = run->term_signal;
  exit.out = std::move(run->out_bytes);
  exit.err = std::move(run->err_bytes);
  co_return exit;
}

std::vector<std::string> environment_without(const std::vector<std::string_view>& drop) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    std::string_view name = item.substr(0, item.find('='));
    bool dropped = false;
    for (auto d : drop) dropped = dropped || name == d;
    if (!dropped) out.emplace_back(item);
  }
  return out;
}

}  // namespace ormelk::platform
