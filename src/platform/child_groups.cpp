#include "platform/child_groups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "runtime/timeout.hpp"

namespace ormelk::platform {
namespace {

namespace asio = boost::asio;

[[noreturn]] void throw_errno(int err, const char* what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Whether a registry lives in this process.
std::atomic<bool> g_registry_alive{false};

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

int pidfd_open(pid_t pid) {
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
  return above_stdio(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

void pidfd_signal(int pidfd, int signal) {
  if (pidfd >= 0) (void)::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
}

// True once the process behind `pidfd` has ended (a zombie has).
bool has_ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// What /proc/<pid>/stat says of a process.
struct ProcStat {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};

// The whole of a small /proc file, or nothing.
std::optional<std::string> read_small(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto text = read_small(path.c_str());
  if (!text) return std::nullopt;
  // The name in parentheses may hold anything, the last ')' ends it.
  auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  ProcStat st;
  st.state = (*text)[close + 2];
  const char* p = text->data() + close + 3;
  const char* end = text->data() + text->size();
  // Fields four (ppid), five (pgrp) and six (session).
  pid_t* into[] = {&st.parent, &st.group, &st.session};
  for (pid_t* field : into) {
    while (p < end && *p == ' ') ++p;
    auto [next, ec] = std::from_chars(p, end, *field);
    if (ec != std::errc()) return std::nullopt;
    p = next;
  }
  return st;
}

// The children of every thread of `pid` (zombies included).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = tasks + "/" + e->d_name + "/children";
    auto text = read_small(path.c_str());
    if (!text) continue;
    const char* p = text->data();
    const char* end = p + text->size();
    while (p < end) {
      pid_t child = 0;
      auto [next, ec] = std::from_chars(p, end, child);
      if (ec != std::errc()) break;
      if (child > 0) out.push_back(child);
      p = next + 1;
    }
  }
  ::closedir(dir);
  return out;
}

// A pidfd of `pid` when it is alive and `parent`'s child (`parent` being
// alive throughout when `parent_fd` is given), else -1. What the pidfd
// holds is the process that was read: it was still alive after the read.
int open_confirmed(pid_t pid, pid_t parent, int parent_fd, ProcStat* st) {
  int fd = pidfd_open(pid);
  if (fd < 0) return -1;
  auto read = proc_stat(pid);
  if (!read || read->parent != parent || read->state == 'Z' || has_ended(fd) ||
      (parent_fd >= 0 && has_ended(parent_fd))) {
    ::close(fd);
    return -1;
  }
  if (st != nullptr) *st = *read;
  return fd;
}

// Reaps the child of ours behind `pidfd` if it has ended; false if it has
// not (or is not our child).
bool reap(int pidfd) {
  siginfo_t info{};
  return ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0 &&
         info.si_pid != 0;
}

// True while the child of ours behind `pidfd` has ended but is unreaped.
bool unreaped_zombie(int pidfd) {
  siginfo_t info{};
  return ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid != 0;
}

}  // namespace

ChildRun::~ChildRun() {
  if (notify_fd_ >= 0) ::close(notify_fd_);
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

struct ChildGroups::Request {
  enum Kind { Register, Signal, StopAll } kind = Register;
  std::shared_ptr<ChildRun> run;  // Register
  int leader_fd = -1;             // Register
  pid_t leader = 0;               // Signal
  int signal = 0;                 // Signal, StopAll
};

// Everything the reaper thread owns.
struct ChildGroups::Reaper {
  struct Member {
    int fd = -1;
    int signaled = 0;       // the last signal sent to it, 0 for none
    bool end_seen = false;  // it had ended before this census listed our children
  };
  struct Run {
    std::shared_ptr<ChildRun> run;
    int leader_fd = -1;
    ChildRun::State state;
    int signaled = 0;        // the last signal sent to the run
    bool exit_seen = false;  // the leader had ended before this census listed our children
    std::map<pid_t, Member> members;
  };
  // A child of ours of no run's lineage, held until it ends.
  struct Other {
    int fd = -1;
    bool reap = true;           // false: someone else of this process started it
    bool parent_reaps = false;  // ended, and left to that starter
  };

  pid_t self = ::getpid();
  pid_t own_group = ::getpgrp();
  bool sole_starter = false;
  std::atomic<std::size_t>* registered = nullptr;  // the registry's count of runs
  std::map<pid_t, Run> runs;                       // by leader
  std::map<pid_t, Other> others;
  std::set<pid_t> members;  // of every run
  int stop_signal = 0;

  ~Reaper() {
    for (auto& [leader, run] : runs) {
      ::close(run.leader_fd);
      for (auto& [pid, member] : run.members) ::close(member.fd);
    }
    for (auto& [pid, other] : others) ::close(other.fd);
  }

  static void send(Member& m, int signal) {
    if (m.signaled == signal || m.signaled == SIGKILL) return;
    m.signaled = signal;
    pidfd_signal(m.fd, signal);
  }

  void signal_run(pid_t leader, Run& run, int signal) {
    if (run.signaled == signal || run.signaled == SIGKILL) return;
    run.signaled = signal;
    // The leader is unreaped while its run is registered, so its id is
    // still its group's.
    (void)::kill(-leader, signal);
    pidfd_signal(run.leader_fd, signal);
    for (auto& [pid, member] : run.members) send(member, signal);
  }

  void add_member(Run& run, pid_t pid, int fd) {
    Member m{fd, 0};
    members.insert(pid);
    if (run.signaled != 0) send(m, run.signaled);
    run.members.emplace(pid, m);
  }

  bool known(pid_t pid) const {
    return runs.count(pid) != 0 || others.count(pid) != 0 || members.count(pid) != 0;
  }

  // Adds what lives beneath the run's live processes that is not known yet.
  void walk(pid_t leader, Run& run) {
    std::vector<std::pair<pid_t, int>> todo;
    if (!run.state.exited) todo.emplace_back(leader, run.leader_fd);
    for (auto& [pid, member] : run.members) todo.emplace_back(pid, member.fd);
    while (!todo.empty()) {
      auto [parent, parent_fd] = todo.back();
      todo.pop_back();
      if (has_ended(parent_fd)) continue;
      for (pid_t child : children_of(parent)) {
        if (known(child)) continue;
        int fd = open_confirmed(child, parent, parent_fd, nullptr);
        if (fd < 0) continue;
        add_member(run, child, fd);
        todo.emplace_back(child, fd);
      }
    }
  }

  // The run that a child of ours with this session and group belongs to, or
  // 0. An id counts while its holder provably still holds it: a leader (we
  // reap it last), a live member, or a member that is our unreaped zombie.
  pid_t lineage_of(const ProcStat& st) {
    for (auto& [leader, run] : runs) {
      if (st.session == leader || st.group == leader) return leader;
    }
    for (auto& [leader, run] : runs) {
      for (pid_t id : {st.session, st.group}) {
        auto it = run.members.find(id);
        if (it == run.members.end()) continue;
        if (!has_ended(it->second.fd) || unreaped_zombie(it->second.fd)) return leader;
      }
    }
    return 0;
  }

  // Takes the children of ours not seen before: a run's, or another's.
  void take_new_children(const std::vector<pid_t>& children) {
    for (pid_t child : children) {
      if (known(child)) continue;
      ProcStat st;
      int fd = pidfd_open(child);
      if (fd < 0) continue;
      auto read = proc_stat(child);
      if (!read || read->parent != self) {
        ::close(fd);
        continue;
      }
      st = *read;
      pid_t owner = st.state == 'Z' ? 0 : lineage_of(st);
      // Still the process that was read (a child of ours only we reap).
      if (owner != 0) {
        auto& run = runs.at(owner);
        add_member(run, child, fd);
        walk(owner, run);
      } else {
        others.emplace(child, Other{fd, sole_starter || st.group != own_group, false});
      }
    }
  }

  // What had ended before this census looked at our children: only that may
  // be reaped or let go, since what it left may be among them.
  void mark_seen_ends() {
    for (auto& [leader, run] : runs) {
      run.exit_seen = run.state.exited;
      for (auto& [pid, member] : run.members) member.end_seen = has_ended(member.fd);
    }
  }

  // Reaps what has ended, and (with `may_end`) ends the runs of which
  // nothing is left. Sets `again` when an end waits for the next census.
  void reap_ended(bool may_end, bool& again) {
    for (auto it = others.begin(); it != others.end();) {
      Other& other = it->second;
      if (!has_ended(other.fd)) {
        ++it;
        continue;
      }
      if (other.reap) {
        (void)reap(other.fd);
      } else if (unreaped_zombie(other.fd)) {
        other.parent_reaps = true;  // whoever started it reaps it
        ++it;
        continue;
      }
      ::close(other.fd);
      it = others.erase(it);
    }
    for (auto it = runs.begin(); it != runs.end();) {
      Run& run = it->second;
      for (auto m = run.members.begin(); m != run.members.end();) {
        if (!m->second.end_seen) {
          again = again || has_ended(m->second.fd);
          ++m;
          continue;
        }
        (void)reap(m->second.fd);  // ours only when it came back to us
        ::close(m->second.fd);
        members.erase(m->first);
        m = run.members.erase(m);
      }
      if (!run.state.exited && has_ended(run.leader_fd)) {
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(run.leader_fd), &info,
                     WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0) {
          run.state.exited = true;
          if (info.si_code == CLD_EXITED) {
            run.state.exit_code = info.si_status;
          } else {
            run.state.term_signal = info.si_status;
          }
          run.run->update(run.state);
          again = true;
        }
      }
      if (may_end && run.exit_seen && run.members.empty()) {
        (void)reap(run.leader_fd);
        ::close(run.leader_fd);
        run.state.ended = true;
        // Counted out before its starter hears of the end.
        registered->fetch_sub(1);
        run.run->update(run.state);
        it = runs.erase(it);
        continue;
      }
      ++it;
    }
  }

  void poll_set(std::vector<pollfd>& fds) const {
    for (auto& [leader, run] : runs) {
      if (!run.state.exited) fds.push_back({run.leader_fd, POLLIN, 0});
      for (auto& [pid, member] : run.members) fds.push_back({member.fd, POLLIN, 0});
    }
    for (auto& [pid, other] : others) {
      if (!other.parent_reaps) fds.push_back({other.fd, POLLIN, 0});
    }
  }
};

ChildGroups::ChildGroups(bool sole_starter) : sole_starter_(sole_starter) {
  if (g_registry_alive.exchange(true)) {
    throw std::system_error(EEXIST, std::generic_category(), "a child registry already exists");
  }
  try {
    wake_fd_ = above_stdio(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    idle_fd_ = above_stdio(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_fd_ < 0 || idle_fd_ < 0) throw_errno(errno, "eventfd");
    reaper_state_ = std::make_unique<Reaper>();
    reaper_state_->sole_starter = sole_starter;
    reaper_state_->registered = &runs_registered_;
    // Whatever is our child now was started before us: another's.
    for (pid_t child : children_of(reaper_state_->self)) {
      int fd = pidfd_open(child);
      if (fd >= 0) reaper_state_->others.emplace(child, Reaper::Other{fd, true, false});
    }
    // What our children leave behind comes back to us, so that it can be
    // stopped with its run and reaped.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0) throw_errno(errno, "prctl");
    reaper_ = std::thread([this] { reaper_loop(); });
  } catch (...) {
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0L, 0L, 0L, 0L);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (idle_fd_ >= 0) ::close(idle_fd_);
    g_registry_alive.store(false);
    throw;
  }
}

ChildGroups::~ChildGroups() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake();
  if (reaper_.get_id() == std::this_thread::get_id()) {
    reaper_.detach();
  } else {
    reaper_.join();
  }
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 0L, 0L, 0L, 0L);
  reaper_state_.reset();
  ::close(wake_fd_);
  ::close(idle_fd_);
  g_registry_alive.store(false);
}

void ChildGroups::wake() { add_one(wake_fd_); }

void ChildGroups::post(Request request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  wake();
}

std::shared_ptr<ChildRun> ChildGroups::start(const ChildSpawn& spawn) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) throw std::system_error(ECANCELED, std::generic_category(), "posix_spawn");
    ++spawning_;
    runs_registered_.fetch_add(1);  // counted from before the child can run
  }
  // Until the run is registered the reaper takes no new child of ours for
  // another's, so the leader stays unreaped and its pid its own.
  auto done_spawning = [this](std::optional<Request> request) {
    {
      std::lock_guard lock(mutex_);
      --spawning_;
      if (request) {
        requests_.push_back(std::move(*request));
      } else {
        runs_registered_.fetch_sub(1);
      }
    }
    wake();
  };
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spawn.program, spawn.actions, spawn.attr, spawn.argv, spawn.envp);
  if (rc != 0) {
    done_spawning(std::nullopt);
    throw_errno(rc, "posix_spawn");
  }
  const int leader_fd = pidfd_open(pid);
  const int notify_fd = above_stdio(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (leader_fd < 0 || notify_fd < 0) {
    const int err = errno;
    // Our unreaped child: its pid is still its own. Without a handle it
    // cannot be run; the reaper reaps it as another's.
    (void)::kill(pid, SIGKILL);
    if (leader_fd >= 0) ::close(leader_fd);
    if (notify_fd >= 0) ::close(notify_fd);
    done_spawning(std::nullopt);
    throw_errno(err, "pidfd_open");
  }
  auto run = std::make_shared<ChildRun>(pid, notify_fd);
  Request request;
  request.kind = Request::Register;
  request.run = run;
  request.leader_fd = leader_fd;
  done_spawning(std::move(request));
  return run;
}

void ChildGroups::signal(const ChildRun& run, int signal) {
  Request request;
  request.kind = Request::Signal;
  request.leader = run.leader();
  request.signal = signal;
  post(std::move(request));
}

void ChildGroups::begin_stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    stop_began_ = std::chrono::steady_clock::now();
    Request request;
    request.kind = Request::StopAll;
    request.signal = SIGTERM;
    requests_.push_back(std::move(request));
  }
  wake();
}

namespace {

// Waits until `idle_fd` is written, at most `left`.
asio::awaitable<void> wait_readable(int idle_fd, std::chrono::steady_clock::duration left) {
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
  begin_stop();
  std::chrono::steady_clock::time_point until;
  {
    std::lock_guard lock(mutex_);
    until = stop_began_ + grace;
  }
  bool killed = false;
  for (;;) {
    drain(idle_fd_);
    if (size() == 0) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      if (killed) co_return;  // left to the reaper, should it ever end
      Request request;
      request.kind = Request::StopAll;
      request.signal = SIGKILL;
      post(std::move(request));
      killed = true;
      until = now + grace;
      continue;
    }
    auto wait = wait_readable(idle_fd_, until - now);
    co_await std::move(wait);
  }
}

void ChildGroups::reaper_loop() {
  Reaper& r = *reaper_state_;
  std::vector<pollfd> fds;
  for (;;) {
    std::vector<Request> requests;
    bool quit = false;
    {
      std::lock_guard lock(mutex_);
      requests.swap(requests_);
      quit = quit_;
    }
    if (quit) return;
    for (Request& q : requests) {
      switch (q.kind) {
        case Request::Register: {
          Reaper::Run run;
          run.run = q.run;
          run.leader_fd = q.leader_fd;
          auto [it, fresh] = r.runs.emplace(q.run->leader(), std::move(run));
          if (r.stop_signal != 0) r.signal_run(it->first, it->second, r.stop_signal);
          break;
        }
        case Request::Signal: {
          auto it = r.runs.find(q.leader);
          if (it == r.runs.end()) break;
          r.walk(it->first, it->second);
          r.signal_run(it->first, it->second, q.signal);
          break;
        }
        case Request::StopAll:
          r.stop_signal = q.signal;
          for (auto& [leader, run] : r.runs) {
            r.walk(leader, run);
            r.signal_run(leader, run, q.signal);
          }
          break;
      }
    }

    // The census: beneath every live process of every run, then the
    // children of ours not seen yet, unless a leader may be among them
    // unregistered.
    r.mark_seen_ends();
    for (auto& [leader, run] : r.runs) r.walk(leader, run);
    std::vector<pid_t> children = children_of(r.self);
    bool settled = false;
    {
      std::lock_guard lock(mutex_);
      settled = spawning_ == 0 && requests_.empty();
    }
    if (settled) r.take_new_children(children);
    const std::size_t before = r.runs.size();
    bool again = false;
    r.reap_ended(settled, again);
    if (before != r.runs.size()) add_one(idle_fd_);
    if (again) wake();

    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    r.poll_set(fds);
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno != EINTR) {
      // Out of resources for the poll: look again after a moment.
      ::usleep(10000);
    }
    drain(wake_fd_);
  }
}

}  // namespace ormelk::platform
