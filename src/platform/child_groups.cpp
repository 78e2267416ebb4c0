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

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace ormelk::platform {
namespace {

namespace asio = boost::asio;

constexpr auto kStopPoll = std::chrono::milliseconds(20);

// What /proc/<pid>/stat says of a process.
struct ProcStat {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long started = 0;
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
  // Fields from the fourth (ppid) on; starttime is the 22nd.
  const char* p = text->data() + close + 3;
  const char* end = text->data() + text->size();
  for (int field = 4; field <= 22 && p < end; ++field) {
    while (p < end && *p == ' ') ++p;
    long long value = 0;
    auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc()) {
      while (p < end && *p != ' ') ++p;
    } else {
      p = next;
    }
    if (field == 4) st.parent = static_cast<pid_t>(value);
    if (field == 5) st.group = static_cast<pid_t>(value);
    if (field == 6) st.session = static_cast<pid_t>(value);
    if (field == 22) st.started = static_cast<unsigned long long>(value);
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
      if (ec == std::errc() && child > 0) out.push_back(child);
      p = next + 1;
      if (ec != std::errc()) break;
    }
  }
  ::closedir(dir);
  return out;
}

int pidfd_open(pid_t pid) {
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void pidfd_signal(int pidfd, int signal) {
  if (pidfd >= 0) (void)::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
}

// True once the process behind `pidfd` has ended (a zombie has).
bool has_ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// True once no process of `group` is left (a zombie still counts). Once its
// leader has been reaped the id stays reserved while any member lives, and
// process ids are handed out in turn, so an id that has just been freed is
// not another group's by the next look.
bool group_ended(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

// Sends `signal` once: a process that handles SIGTERM is not asked again.
void send_once(int pidfd, int& signaled, int signal) {
  if (signaled == signal || signaled == SIGKILL) return;
  signaled = signal;
  pidfd_signal(pidfd, signal);
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration length) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, length);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

ChildGroups::ChildGroups() : self_(::getpid()), own_session_(::getsid(0)), own_group_(::getpgrp()) {
  // What our children leave behind comes back to us, so that it can be
  // stopped with its run and reaped.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ChildGroups::~ChildGroups() {
  {
    std::lock_guard lock(mutex_);
    reaper_quit_ = true;
  }
  wake_reaper();
  if (reaper_.joinable()) {
    if (reaper_.get_id() == std::this_thread::get_id()) {
      reaper_.detach();
    } else {
      reaper_.join();
    }
  }
  for (auto& [leader, run] : runs_) {
    if (run.leader_fd >= 0) ::close(run.leader_fd);
    for (auto& [pid, known] : run.members) ::close(known.pidfd);
  }
  for (auto& [pid, known] : strays_) ::close(known.pidfd);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ChildGroups::wake_reaper() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

// Records `pid`, found as a child of `parent`, as a member of the run that
// `leader` leads (a stray for 0), and gives it the signal its run or the
// stop has sent. False when it is gone or no longer `parent`'s.
bool ChildGroups::adopt_locked(pid_t pid, pid_t parent, pid_t leader) {
  int fd = pidfd_open(pid);
  if (fd < 0) return false;
  // Still the process that was read as `parent`'s child, not one that took
  // over its pid since.
  auto st = proc_stat(pid);
  if (!st || st->parent != parent) {
    ::close(fd);
    return false;
  }
  if (fd < 3) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    if (moved < 0) return false;
    fd = moved;
  }
  Known known{fd, 0};
  owner_[pid] = leader;
  auto run = runs_.find(leader);
  if (leader != 0 && run != runs_.end()) {
    for (pid_t id : {pid, st->group, st->session}) {
      if (id != own_session_ && id != own_group_) run->second.lineage.insert(id);
    }
    if (run->second.signaled != 0) send_once(fd, known.signaled, run->second.signaled);
    run->second.members.emplace(pid, known);
  } else {
    owner_[pid] = 0;
    if (stop_signal_ != 0) send_once(fd, known.signaled, stop_signal_);
    strays_.emplace(pid, known);
  }
  return true;
}

// Adds what lives beneath `root` that is not known yet to `run`.
void ChildGroups::walk_locked(pid_t root, pid_t leader) {
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    for (pid_t child : children_of(parent)) {
      if (owner_.count(child) != 0 || runs_.count(child) != 0) continue;
      if (adopt_locked(child, parent, leader)) todo.push_back(child);
    }
  }
}

void ChildGroups::census_locked() {
  // What has ended leaves, reaped when it was ours (otherwise its parent
  // reaps it, or it comes back to us and is reaped below).
  auto drop_ended = [this](std::map<pid_t, Known>& known) {
    for (auto it = known.begin(); it != known.end();) {
      if (!has_ended(it->second.pidfd)) {
        ++it;
        continue;
      }
      siginfo_t info{};
      (void)::waitid(P_PIDFD, static_cast<id_t>(it->second.pidfd), &info, WEXITED | WNOHANG);
      ::close(it->second.pidfd);
      owner_.erase(it->first);
      it = known.erase(it);
    }
  };
  for (auto& [leader, run] : runs_) drop_ended(run.members);
  drop_ended(strays_);

  // Everything still beneath a live process of a run is the run's.
  for (auto& [leader, run] : runs_) {
    std::vector<pid_t> roots;
    if (!run.leader_reaped) roots.push_back(leader);
    for (auto& [pid, known] : run.members) roots.push_back(pid);
    for (pid_t root : roots) walk_locked(root, leader);
  }
  std::vector<pid_t> strays;
  for (auto& [pid, known] : strays_) strays.push_back(pid);
  for (pid_t pid : strays) walk_locked(pid, 0);

  // The rest of our children are orphans of the runs (what is in our own
  // group is not: nothing of a run can be).
  for (pid_t child : children_of(self_)) {
    if (runs_.count(child) != 0 || owner_.count(child) != 0) continue;
    auto st = proc_stat(child);
    if (!st || st->group == own_group_) continue;
    if (st->state == 'Z') {
      siginfo_t info{};
      (void)::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG);
      continue;
    }
    // The run whose session or group it is in; else the one run that had
    // started when it did; else nobody's.
    pid_t owner = 0;
    for (auto& [leader, run] : runs_) {
      if (run.lineage.count(st->session) != 0 || run.lineage.count(st->group) != 0) owner = leader;
    }
    if (owner == 0) {
      int candidates = 0;
      for (auto& [leader, run] : runs_) {
        if (run.started <= st->started) {
          ++candidates;
          owner = leader;
        }
      }
      if (candidates != 1) owner = 0;
    }
    if (adopt_locked(child, self_, owner)) walk_locked(child, owner);
  }

  // A run whose leader has been reaped and of which nothing lives is over.
  for (auto it = runs_.begin(); it != runs_.end();) {
    Run& run = it->second;
    if (run.leader_reaped && run.members.empty() && group_ended(it->first)) {
      if (run.leader_fd >= 0) ::close(run.leader_fd);
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

void ChildGroups::signal_run_locked(pid_t leader, Run& run, int signal) {
  if (run.signaled == signal || run.signaled == SIGKILL) return;
  run.signaled = signal;
  (void)::kill(-leader, signal);
  if (!run.leader_reaped) pidfd_signal(run.leader_fd, signal);
  for (auto& [pid, known] : run.members) send_once(known.pidfd, known.signaled, signal);
}

void ChildGroups::signal_all_locked(int signal) {
  stop_signal_ = signal;
  for (auto& [leader, run] : runs_) signal_run_locked(leader, run, signal);
  for (auto& [pid, known] : strays_) send_once(known.pidfd, known.signaled, signal);
}

bool ChildGroups::everything_ended_locked() const { return runs_.empty() && strays_.empty(); }

void ChildGroups::begin_stop() {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  stop_began_ = std::chrono::steady_clock::now();
  census_locked();
  signal_all_locked(SIGTERM);
  wake_reaper();
}

asio::awaitable<void> ChildGroups::finish_stop(std::chrono::milliseconds grace) {
  begin_stop();
  std::chrono::steady_clock::time_point until;
  {
    std::lock_guard lock(mutex_);
    until = stop_began_ + grace;
  }
  bool killed = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      census_locked();
      if (everything_ended_locked()) co_return;
      if (now >= until) {
        if (killed) co_return;  // left to the reaper, should it ever end
        signal_all_locked(SIGKILL);
        killed = true;
        until = now + grace;
      }
    }
    co_await pause(std::min<std::chrono::steady_clock::duration>(kStopPoll, until - now));
  }
}

std::size_t ChildGroups::size() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

// Waits for known processes to end (their pidfds), and takes a census
// whenever one has or someone asked for one.
void ChildGroups::reaper_loop() {
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (reaper_quit_) return;
      census_locked();
      fds.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      for (auto& [leader, run] : runs_) {
        for (auto& [pid, known] : run.members) fds.push_back({known.pidfd, POLLIN, 0});
      }
      for (auto& [pid, known] : strays_) fds.push_back({known.pidfd, POLLIN, 0});
    }
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno != EINTR) return;
    std::uint64_t count = 0;
    (void)!::read(wake_fd_, &count, sizeof count);
  }
}

pid_t ChildRegistration::start(ChildGroups& groups, const std::function<pid_t()>& spawn) {
  std::lock_guard lock(groups.mutex_);
  if (groups.stopping_) {
    throw std::system_error(ECANCELED, std::generic_category(), "posix_spawn");
  }
  pid_t pid = spawn();
  // A run of an earlier leader of that pid that had not been seen to end:
  // what may still live of it stays known, as strays.
  if (auto stale = groups.runs_.find(pid); stale != groups.runs_.end()) {
    if (stale->second.leader_fd >= 0) ::close(stale->second.leader_fd);
    for (auto& [member, known] : stale->second.members) {
      groups.owner_[member] = 0;
      groups.strays_.emplace(member, known);
    }
    groups.runs_.erase(stale);
  }
  ChildGroups::Run run;
  run.leader_fd = pidfd_open(pid);
  if (auto st = proc_stat(pid)) run.started = st->started;
  run.lineage.insert(pid);
  groups.runs_.emplace(pid, std::move(run));
  if (!groups.reaper_.joinable() && groups.wake_fd_ >= 0) {
    try {
      groups.reaper_ = std::thread([g = &groups] { g->reaper_loop(); });
    } catch (const std::system_error&) {
      // No thread to spare: censuses then come with starts, ends and stops.
    }
  }
  groups.wake_reaper();
  return pid;
}

void ChildRegistration::leader_reaped(ChildGroups& groups, pid_t leader) {
  {
    std::lock_guard lock(groups.mutex_);
    auto it = groups.runs_.find(leader);
    if (it == groups.runs_.end()) return;
    it->second.leader_reaped = true;
  }
  groups.wake_reaper();
}

void ChildRegistration::signal_run(ChildGroups& groups, pid_t leader, int signal) {
  std::lock_guard lock(groups.mutex_);
  groups.census_locked();
  auto it = groups.runs_.find(leader);
  if (it != groups.runs_.end()) groups.signal_run_locked(leader, it->second, signal);
}

bool ChildRegistration::run_ended(ChildGroups& groups, pid_t leader) {
  std::lock_guard lock(groups.mutex_);
  groups.census_locked();
  return groups.runs_.count(leader) == 0;
}

}  // namespace ormelk::platform
