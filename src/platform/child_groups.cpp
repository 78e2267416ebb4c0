#include "platform/child_groups.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/sched.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "platform/child_reaper.hpp"
#include "platform/signals.hpp"
#include "runtime/timeout.hpp"

namespace ormelk::platform {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(int err, const char* what) {
  throw std::system_error(err, std::generic_category(), what);
}

void add_one(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void drain(int fd) {
  std::uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

// A close-on-exec descriptor numbered 3 or above, or -1.
int above_stdio(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The real-time signal a stop is asked with: each one queued is kept (a
// second SIGTERM pending would be dropped, and the grace it carries lost).
int stop_request() { return SIGRTMIN + 2; }

// 0, or the errno.
int send_signal(int pidfd, int signal, int value) {
  siginfo_t info{};
  info.si_signo = signal;
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  info.si_value.sival_int = value;
  if (::syscall(SYS_pidfd_send_signal, pidfd, signal, value < 0 ? nullptr : &info, 0) == 0)
    return 0;
  return errno;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildRun::ChildRun(int notify_fd, std::chrono::milliseconds grace)
    : notify_fd_(notify_fd), grace_(grace) {}

ChildRun::~ChildRun() {
  if (notify_fd_ >= 0) ::close(notify_fd_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

ChildRun::State ChildRun::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void ChildRun::update(const State& state) {
  {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  add_one(notify_fd_);
}

void ChildRun::send_stop(std::chrono::milliseconds grace) {
  const auto ms = static_cast<int>(std::clamp<std::int64_t>(grace.count(), 0, 1 << 30));
  if (state_.phase == Phase::ended) return;
  if (pidfd_ < 0) {
    stop_ms_ = stop_ms_ < 0 ? ms : std::min(stop_ms_, ms);
    return;
  }
  // Past the queue limit of real-time signals, a plain SIGTERM (the run's
  // own grace) still stops it.
  if (send_signal(pidfd_, stop_request(), ms) != 0) send_signal(pidfd_, SIGTERM, ms);
  send_signal(pidfd_, SIGCONT, -1);  // a reaper something stopped acts on it
}

void ChildRun::stop(std::chrono::milliseconds grace) {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  send_stop(grace);
}

void ChildRun::kill_reaper() {
  std::lock_guard lock(mutex_);
  if (pidfd_ >= 0 && state_.phase != Phase::ended) send_signal(pidfd_, SIGKILL, -1);
}

// A run whose reaper the keeper is to make, with what it needs for that.
struct ChildGroups::Launch {
  std::shared_ptr<ChildRun> run;
  ChildSpawn spawn;
  bool plain = false;  // its namespaces could not be set up: a plain reaper
};

namespace {

void close_ends(ChildSpawn& s) {
  for (int* fd : {&s.in_fd, &s.out_fd, &s.err_fd}) close_fd(*fd);
}

}  // namespace

// What only the keeper thread touches.
struct ChildGroups::Keeper {
  struct Live {
    std::shared_ptr<ChildRun> run;
    ChildRun::State state;
    int status_fd = -1;       // the reaper's reports, non-blocking
    int pidfd = -1;           // the run's own (not owned here)
    pid_t pid = -1;           // the reaper's, ours until we reap it
    bool unreapable = false;  // ended, and not ours to reap yet (traced)
    reaper::Record partial;
    std::size_t partial_bytes = 0;
    // What an isolated reaper was made from, kept (with the program's ends
    // of its pipes) until the program runs or could not start, so that a
    // run whose namespaces could not be set up is made again.
    std::optional<ChildSpawn> spawn;
    int setup_error = 0;  // why its namespaces could not be set up, else 0

    void release_spawn() {
      if (spawn) close_ends(*spawn);
      spawn.reset();
    }
  };
  std::list<Live> live;
  std::vector<int> inherited;  // pidfds of the children we had before

  ~Keeper() {
    for (auto& l : live) {
      close_fd(l.status_fd);
      l.release_spawn();
    }
    for (int& fd : inherited) close_fd(fd);
  }
};

ChildGroups::ChildGroups(bool reap_inherited) {
  restore_child_signal();
  try {
    wake_fd_ = above_stdio(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    idle_fd_ = above_stdio(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_fd_ < 0 || idle_fd_ < 0) throw_errno(errno, "eventfd");
    self_fd_ = above_stdio(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    adopt_all_ = reap_inherited && ::getpid() == 1;
    choose_isolation();
    keeper_state_ = std::make_unique<Keeper>();
    // Children this process had when it began (a wrapper's, left to us by
    // its exec): ours to reap when they end, never to signal. Each stays our
    // child until reaped, so the pid read is the one its pidfd holds.
    if (reap_inherited) {
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t pid = 0; list >> pid;) {
          int fd = above_stdio(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
          if (fd >= 0) keeper_state_->inherited.push_back(fd);
        }
      }
    }
    keeper_ = std::thread([this] { keeper_loop(); });
    ::pthread_setname_np(keeper_.native_handle(), "child-keeper");
  } catch (...) {
    close_fd(wake_fd_);
    close_fd(idle_fd_);
    close_fd(self_fd_);
    throw;
  }
}

namespace {

constexpr unsigned long kNamespaces = CLONE_NEWPID | CLONE_NEWNS;

// Makes a reaper with `flags` (CLONE_PIDFD and SIGCHLD added); in the child
// it never returns. The pid, or -1 with errno set.
pid_t clone_reaper(unsigned long flags, const reaper::Plan& plan, int* pidfd) {
  const auto pid =
      static_cast<pid_t>(::syscall(SYS_clone, flags | CLONE_PIDFD | SIGCHLD, 0, pidfd, 0, 0));
  if (pid == 0) reaper::run_reaper(plan);
  return pid;
}

// Waits for a child of ours at most `ms`; true once it is reaped.
bool reap_within(int pidfd, int ms, int* status) {
  pollfd p{pidfd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) {
    return errno == ECHILD;
  }
  if (status != nullptr) *status = info.si_code == CLD_EXITED ? info.si_status : -1;
  return info.si_pid != 0;
}

}  // namespace

namespace {

constexpr const char* kTarget = "ormelk::platform::child_groups";

// Every id our user namespace has, each mapped onto itself ("0 0 4294967295"
// in the system's own), in the form of `file` (/proc/self/uid_map or
// gid_map); empty when it cannot be read.
std::string identity_map(const char* file) {
  std::ifstream in(file);
  std::string out;
  for (unsigned long inside = 0, outside = 0, count = 0; in >> inside >> outside >> count;) {
    out +=
        std::to_string(inside) + " " + std::to_string(inside) + " " + std::to_string(count) + "\n";
  }
  return out;
}

}  // namespace

// A probe child per candidate, cheapest first, until one has set up its
// namespaces (the program's too); none when all are refused (or the test
// switch is set).
void ChildGroups::choose_isolation() {
  if (std::getenv("ORMELK_TEST_CHILD_FALLBACK") != nullptr) {
    log_isolation("ORMELK_TEST_CHILD_FALLBACK is set");
    return;
  }
  uid_map_ = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
  gid_map_ = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
  inner_uid_map_ = identity_map("/proc/self/uid_map");
  inner_gid_map_ = identity_map("/proc/self/gid_map");
  const struct {
    Isolation isolation;
    unsigned long flags;
    const char* what;
  } candidates[] = {
      {Isolation::pid_namespace, kNamespaces, "pid namespaces"},
      {Isolation::user_namespace, kNamespaces | CLONE_NEWUSER, "user namespaces"},
  };
  std::string refused;
  for (const auto& c : candidates) {
    reaper::Plan plan;
    plan.probe = true;
    plan.isolated = true;
    if (c.isolation == Isolation::user_namespace) {
      plan.uid_map = uid_map_.c_str();
      plan.gid_map = gid_map_.c_str();
    } else if (inner_uid_map_.empty() || inner_gid_map_.empty()) {
      continue;
    } else {
      plan.inner_uid_map = inner_uid_map_.c_str();
      plan.inner_gid_map = inner_gid_map_.c_str();
    }
    int pidfd = -1;
    int status = -1;
    if (clone_reaper(c.flags, plan, &pidfd) < 0) {
      status = errno;
    } else {
      bool reaped = reap_within(pidfd, 5000, &status);
      if (!reaped) {
        send_signal(pidfd, SIGKILL, -1);
        reaped = reap_within(pidfd, 1000, nullptr);
        status = ETIMEDOUT;
      }
      ::close(pidfd);
      if (reaped && status == 0) {
        isolation_ = c.isolation;
        log_isolation("");
        return;
      }
    }
    if (!refused.empty()) refused += "; ";
    refused += std::string(c.what) + ": " +
               (status > 0 ? std::generic_category().message(status) : "refused");
  }
  log_isolation("the kernel refuses the namespaces (" + refused + ")");
}

void ChildGroups::log_isolation(const std::string& refused) const {
  switch (isolation_) {
    case Isolation::pid_namespace:
      base::log_info(kTarget,
                     "Runs of outside programs are contained: each reaper is process 1 of a pid "
                     "and a mount namespace of its own, and its program runs in a user namespace "
                     "of its own that maps every id onto itself");
      break;
    case Isolation::user_namespace:
      base::log_info(kTarget,
                     "Runs of outside programs are contained: each reaper is process 1 of a pid "
                     "and a mount namespace of its own, within a user namespace of its own that "
                     "maps uid {} and gid {} onto themselves",
                     ::geteuid(), ::getegid());
      break;
    case Isolation::none:
      base::log_info(kTarget,
                     "Runs of outside programs are not contained in namespaces, each has a plain "
                     "reaper: {}",
                     refused);
      break;
  }
}

void ChildGroups::warn_fallback(const std::string& program, int err) {
  if (fallbacks_logged_ >= kFallbackWarnings) return;
  ++fallbacks_logged_;
  base::log_warn(
      kTarget, "A run of {} has a plain reaper: its namespaces could not be set up ({}){}",
      std::filesystem::path(program), std::generic_category().message(err),
      fallbacks_logged_ == kFallbackWarnings ? "; further such runs are not logged" : "");
}

ChildGroups::~ChildGroups() {
  {
    // Asked before the keeper thread ends, whose end also asks each reaper
    // to stop (with the run's own grace).
    std::lock_guard lock(mutex_);
    quit_ = true;
    for (auto& run : runs_) run->stop(std::chrono::milliseconds(0));
  }
  wake();
  if (keeper_.get_id() == std::this_thread::get_id()) {
    keeper_.detach();
  } else {
    keeper_.join();
  }
  // The reapers were told to stop at once and saw the keeper thread end.
  // All are waited for together, then the reapers
  // left are killed and waited for once more: each reaped is no zombie of
  // ours, and none is waited for without a bound.
  auto& live = keeper_state_->live;
  // Reaps what has ended; one that has ended and cannot be reaped yet (a
  // traced zombie) is looked at no more.
  auto try_reap = [](Keeper::Live& l) {
    siginfo_t info{};
    const int rc = ::waitid(P_PIDFD, static_cast<id_t>(l.pidfd), &info, WEXITED | WNOHANG);
    if ((rc == 0 && info.si_pid != 0) || (rc != 0 && errno == ECHILD)) {
      l.pid = -1;
    } else {
      l.unreapable = true;
    }
  };
  auto wait_all = [&](std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    std::vector<pollfd> fds;
    std::vector<Keeper::Live*> whose;
    for (;;) {
      fds.clear();
      whose.clear();
      for (auto& l : live) {
        if (l.pid < 0 || l.unreapable) continue;
        fds.push_back({l.pidfd, POLLIN, 0});
        whose.push_back(&l);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (fds.empty() || left.count() <= 0) return;
      if (::poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents != 0) try_reap(*whose[i]);
      }
    }
  };
  wait_all(kChildStopGrace);
  for (auto& l : live) {
    if (l.pid >= 0) l.run->kill_reaper();
  }
  wait_all(kChildStopGrace);
  for (auto& l : live) {
    if (l.pid >= 0 && l.unreapable) try_reap(l);
  }
  keeper_state_.reset();
  for (auto& l : launches_) {
    for (int* fd : {&l.spawn.in_fd, &l.spawn.out_fd, &l.spawn.err_fd}) close_fd(*fd);
  }
  ::close(wake_fd_);
  ::close(idle_fd_);
  close_fd(self_fd_);
}

void ChildGroups::wake() { add_one(wake_fd_); }

std::shared_ptr<ChildRun> ChildGroups::start(ChildSpawn spawn) {
  // The descriptors are ours from here: closed unless the keeper takes them.
  struct Owned {
    ChildSpawn* spawn;
    ~Owned() {
      if (spawn == nullptr) return;
      for (int* fd : {&spawn->in_fd, &spawn->out_fd, &spawn->err_fd}) close_fd(*fd);
    }
  } owned{&spawn};
  const int notify = above_stdio(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (notify < 0) throw_errno(errno, "eventfd");
  std::shared_ptr<ChildRun> run;
  try {
    run = std::make_shared<ChildRun>(notify, spawn.stop_grace);
  } catch (...) {
    ::close(notify);
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    if (stopping_) throw_errno(ECANCELED, "start");
    std::list<std::shared_ptr<ChildRun>> node{run};
    launches_.push_back(Launch{run, spawn});
    owned.spawn = nullptr;  // the launch's now
    runs_.splice(runs_.end(), node);
    runs_registered_.fetch_add(1);
  }
  wake();
  return run;
}

void ChildGroups::begin_stop(std::chrono::milliseconds grace) {
  std::lock_guard lock(mutex_);
  if (!stopping_) {
    stopping_ = true;
    stop_began_ = Clock::now();
  }
  for (auto& run : runs_) run->stop(grace);
}

namespace {

// Waits until `idle_fd` is written, at most `left`.
asio::awaitable<void> wait_readable(int idle_fd, Clock::duration left) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor watch(ex, ::fcntl(idle_fd, F_DUPFD_CLOEXEC, 3));
  auto wait = [&]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
  };
  auto limited = runtime::with_timeout(wait(), left);
  co_await std::move(limited);
}

}  // namespace

asio::awaitable<void> ChildGroups::finish_stop(std::chrono::milliseconds grace) {
  begin_stop(grace);
  Clock::time_point until;
  {
    std::lock_guard lock(mutex_);
    until = stop_began_ + 2 * grace;
  }
  bool killed = false;
  for (;;) {
    drain(idle_fd_);
    if (size() == 0) co_return;
    const auto now = Clock::now();
    if (now >= until) {
      if (killed) co_return;  // left to the keeper, should they ever end
      std::lock_guard lock(mutex_);
      for (auto& run : runs_) run->kill_reaper();
      killed = true;
      until = now + grace;
      continue;
    }
    auto wait = wait_readable(idle_fd_, until - now);
    co_await std::move(wait);
  }
}

namespace {

// As process 1, reaps every child that has ended and is none of our live
// reapers (those are reaped through their pidfds, with their status). A
// zombie keeps its pid until reaped, so the pid looked at is the one reaped.
template <class Live>
void reap_adopted_children(const Live& live) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    for (const auto& l : live) {
      if (l.pid == info.si_pid) return;  // a reaper: its pidfd tells, next round
    }
    siginfo_t gone{};
    (void)::waitid(P_PID, static_cast<id_t>(info.si_pid), &gone, WEXITED | WNOHANG);
  }
}

}  // namespace

void ChildGroups::keeper_loop() {
  Keeper& k = *keeper_state_;
  const pid_t self = ::getpid();

  // The run is over: counted out before its starter hears of it.
  auto end_run = [&](const std::shared_ptr<ChildRun>& run, ChildRun::State state) {
    state.phase = ChildRun::Phase::ended;
    {
      std::lock_guard lock(mutex_);
      runs_.remove(run);
    }
    runs_registered_.fetch_sub(1);
    run->update(state);
    add_one(idle_fd_);
  };

  // Makes the reaper of a launch. Whatever can fail comes before the fork;
  // after it nothing can.
  auto launch = [&](Launch& l) {
    ChildSpawn& s = l.spawn;
    ChildRun::State failed;
    int status[2] = {-1, -1};
    int err = 0;
    std::vector<char*> argv;
    std::vector<char*> envp;
    try {
      argv = c_strings(s.argv);
      envp = c_strings(s.environment);
      k.live.emplace_back();
    } catch (const std::bad_alloc&) {
      err = ENOMEM;
    }
    {
      std::lock_guard lock(l.run->mutex_);
      if (err == 0 && l.run->stopped_) err = ECANCELED;
    }
    if (err == 0 && ::pipe2(status, O_CLOEXEC | O_NONBLOCK) != 0) err = errno;
    if (err == 0) {
      status[0] = above_stdio(status[0]);
      status[1] = above_stdio(status[1]);
      // The reaper's end blocks: its reports are never lost.
      if (status[0] < 0 || status[1] < 0 || ::fcntl(status[1], F_SETFL, 0) != 0) err = EMFILE;
    }
    int pidfd = -1;
    pid_t pid = -1;
    if (err == 0) {
      reaper::Plan plan;
      plan.program = s.program.c_str();
      plan.argv = argv.data();
      plan.envp = envp.data();
      plan.working_folder = s.working_folder.empty() ? nullptr : s.working_folder.c_str();
      plan.in_fd = s.in_fd;
      plan.out_fd = s.out_fd;
      plan.err_fd = s.err_fd;
      plan.report_fd = status[1];
      plan.parent = self;
      plan.parent_fd = self_fd_;
      plan.stop_signal = stop_request();
      plan.grace_ms = static_cast<int>(std::clamp<std::int64_t>(s.stop_grace.count(), 0, 1 << 30));
      unsigned long flags = 0;
      if (isolation_ != Isolation::none && !l.plain) {
        plan.isolated = true;
        flags = kNamespaces;
      }
      if (plan.isolated && isolation_ == Isolation::pid_namespace) {
        plan.inner_uid_map = inner_uid_map_.c_str();
        plan.inner_gid_map = inner_gid_map_.c_str();
      }
      if (plan.isolated && isolation_ == Isolation::user_namespace) {
        plan.uid_map = uid_map_.c_str();
        plan.gid_map = gid_map_.c_str();
        flags |= CLONE_NEWUSER;
      }
      pid = clone_reaper(flags, plan, &pidfd);
      if (pid < 0 && plan.isolated) {
        // Namespaces refused for this one (a limit reached): a plain reaper.
        const int refused = errno;
        plan.isolated = false;
        plan.uid_map = plan.gid_map = plan.inner_uid_map = plan.inner_gid_map = nullptr;
        pid = clone_reaper(0, plan, &pidfd);
        if (pid >= 0) warn_fallback(s.program, refused);
      }
      if (pid < 0) err = errno;
      // An isolated reaper may yet find its namespaces refused: what it was
      // made from stays until it tells.
      if (pid >= 0 && plan.isolated) {
        k.live.back().spawn.emplace(std::move(s));
        s.in_fd = s.out_fd = s.err_fd = -1;  // the kept spawn's now
      }
    }
    close_ends(s);
    close_fd(status[1]);
    if (err != 0) {
      close_fd(status[0]);
      if (!k.live.empty() && k.live.back().run == nullptr) k.live.pop_back();
      failed.start_error = err;
      failed.run_refused = true;
      end_run(l.run, failed);
      return;
    }
    Keeper::Live& live = k.live.back();
    live.run = l.run;
    live.status_fd = status[0];
    live.pidfd = above_stdio(pidfd);
    live.pid = pid;
    std::lock_guard lock(l.run->mutex_);
    l.run->pidfd_ = live.pidfd;
    if (l.run->stop_ms_ >= 0) l.run->send_stop(std::chrono::milliseconds(l.run->stop_ms_));
  };

  // Reads the reports that have come; true when any changed the state.
  auto read_reports = [](Keeper::Live& l) {
    bool changed = false;
    while (l.status_fd >= 0) {
      auto* into = reinterpret_cast<char*>(&l.partial) + l.partial_bytes;
      ssize_t n = ::read(l.status_fd, into, sizeof l.partial - l.partial_bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0 || errno != EAGAIN) close_fd(l.status_fd);
        break;
      }
      l.partial_bytes += static_cast<std::size_t>(n);
      if (l.partial_bytes < sizeof l.partial) continue;
      l.partial_bytes = 0;
      const reaper::Record r = l.partial;
      if (r.kind == reaper::kSetUpFailed) {
        l.setup_error = r.value != 0 ? r.value : EIO;
        continue;
      }
      l.release_spawn();
      switch (r.kind) {
        case reaper::kStarted:
          l.state.phase = ChildRun::Phase::running;
          break;
        case reaper::kStartFailed:
        case reaper::kNotMade:
          l.state.start_error = r.value;
          l.state.run_refused = r.kind == reaper::kNotMade;
          l.state.phase = ChildRun::Phase::exited;
          break;
        case reaper::kExited:
          l.state.exit_code = r.value;
          l.state.phase = ChildRun::Phase::exited;
          break;
        case reaper::kKilled:
          l.state.term_signal = r.value;
          l.state.phase = ChildRun::Phase::exited;
          break;
        default:
          continue;
      }
      changed = true;
    }
    return changed;
  };

  std::vector<pollfd> fds;
  for (;;) {
    std::vector<Launch> launches;
    {
      std::lock_guard lock(mutex_);
      if (quit_) return;
      launches.swap(launches_);
    }
    for (Launch& l : launches) launch(l);
    launches.clear();

    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    bool retry = adopt_all_;
    for (auto& l : k.live) {
      fds.push_back({l.status_fd, POLLIN, 0});  // ignored while -1
      // An ended reaper that is not ours to reap yet stays readable: it is
      // looked at again after a while instead.
      fds.push_back({l.unreapable ? -1 : l.pidfd, POLLIN, 0});
      retry = retry || l.unreapable;
    }
    for (int fd : k.inherited) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), retry ? 1000 : -1) < 0 && errno != EINTR) {
      ::usleep(10000);  // out of resources for the poll: look again after a moment
    }
    drain(wake_fd_);
    if (adopt_all_) reap_adopted_children(k.live);

    std::size_t i = 1;
    for (auto it = k.live.begin(); it != k.live.end(); i += 2) {
      Keeper::Live& l = *it;
      const bool reported = fds[i].revents != 0;
      const bool gone = fds[i + 1].revents != 0 || l.unreapable;
      bool changed = reported && read_reports(l);
      if (!gone) {
        if (changed) l.run->update(l.state);
        ++it;
        continue;
      }
      read_reports(l);
      close_fd(l.status_fd);
      siginfo_t info{};
      const int rc = ::waitid(P_PIDFD, static_cast<id_t>(l.pidfd), &info, WEXITED | WNOHANG);
      // ECHILD: the kernel reaped it (SIGCHLD was ignored when it ended).
      const bool reaped = (rc == 0 && info.si_pid != 0) || (rc != 0 && errno == ECHILD);
      if (!reaped) {
        l.unreapable = true;
        if (changed) l.run->update(l.state);
        ++it;
        continue;
      }
      if (l.state.phase == ChildRun::Phase::starting && l.setup_error != 0 && l.spawn) {
        // Its namespaces could not be set up: the run is made again, with a
        // plain reaper, as runs are where the kernel refuses namespaces.
        warn_fallback(l.spawn->program, l.setup_error);
        {
          std::lock_guard lock(l.run->mutex_);
          close_fd(l.run->pidfd_);
        }
        try {
          std::lock_guard lock(mutex_);
          launches_.push_back(Launch{l.run, std::move(*l.spawn), true});
          l.spawn.reset();
          add_one(wake_fd_);
        } catch (const std::bad_alloc&) {
          l.state.start_error = ENOMEM;
        }
        if (!l.spawn) {
          it = k.live.erase(it);
          continue;
        }
      }
      l.release_spawn();
      // A reaper that ended without its reports (killed) ends the run with
      // its own status.
      if (l.state.phase == ChildRun::Phase::starting) {
        if (l.state.start_error == 0) l.state.start_error = EIO;
        l.state.run_refused = true;
      }
      if (l.state.phase == ChildRun::Phase::running && rc == 0) {
        if (info.si_code == CLD_EXITED) {
          l.state.exit_code = info.si_status;
        } else {
          l.state.term_signal = info.si_status;
        }
      }
      auto run = std::move(l.run);
      const ChildRun::State last = l.state;
      it = k.live.erase(it);
      end_run(run, last);
    }
    for (auto it = k.inherited.begin(); it != k.inherited.end(); ++i) {
      if (fds[i].revents == 0) {
        ++it;
        continue;
      }
      siginfo_t info{};
      (void)::waitid(P_PIDFD, static_cast<id_t>(*it), &info, WEXITED | WNOHANG);
      ::close(*it);
      it = k.inherited.erase(it);
    }
  }
}

}  // namespace ormelk::platform
