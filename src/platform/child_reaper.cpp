#include "platform/child_reaper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/sched.h>

#include <cerrno>

// Everything here runs in a fork of a process that may have had other
// threads: system calls only, most of them made directly, so that no
// library wrapper (nor a sanitizer's) takes a lock another thread held.
namespace ormelk::platform::reaper {
namespace {

using Mask = std::uint64_t;  // the kernel's signal set

constexpr Mask bit(int signal) { return Mask{1} << (signal - 1); }
constexpr int kSignals = 64;
constexpr Mask kStopSignals = bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP);

void set_mask(Mask mask) {
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask);
}

struct KernelAction {
  void* handler;  // nullptr: SIG_DFL
  unsigned long flags;
  void* restorer;
  Mask mask;
};

void default_action(int signal) {
  KernelAction action{nullptr, 0, nullptr, 0};
  ::syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof(Mask));
}

long now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void close_from(int first, unsigned last = ~0U) {
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  for (int fd = first; fd < 65536 && static_cast<unsigned>(fd) <= last; ++fd)
    ::syscall(SYS_close, fd);
}

void write_record(Report kind, int value) {
  Record r{kind, value};
  while (::syscall(SYS_write, 3, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

pid_t plain_fork() { return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

// Calls `each` with every pid listed in the open file `fd` (a children
// file: pids separated by blanks).
template <class Each>
void each_pid_in(int fd, Each each) {
  char buf[1024];
  pid_t pid = 0;
  bool digits = false;
  for (;;) {
    long n = ::syscall(SYS_read, fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        digits = true;
      } else {
        if (digits) each(pid);
        pid = 0;
        digits = false;
      }
    }
  }
  if (digits) each(pid);
}

// Calls `each` with the pid of every child of this process (which has one
// thread), zombies included. A child listed stays ours and keeps its pid
// until we reap it, so each pid given is certain to be a child of ours.
template <class Each>
void for_each_child(Each each) {
  int fd = static_cast<int>(
      ::syscall(SYS_openat, AT_FDCWD, "/proc/thread-self/children", O_RDONLY | O_CLOEXEC));
  if (fd < 0) return;
  each_pid_in(fd, each);
  ::syscall(SYS_close, fd);
}

// "/proc/PID/NAME" into `out` (room for any pid and the names used here).
void proc_path(char* out, pid_t pid, const char* name) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  const char* prefix = "/proc/";
  while (*prefix != '\0') *out++ = *prefix++;
  while (n > 0) *out++ = digits[--n];
  *out++ = '/';
  while (*name != '\0') *out++ = *name++;
  *out = '\0';
}

// The parent of `pid` (the fourth field of its stat, after the name in
// parentheses, which may hold any character), or -1.
pid_t parent_of(pid_t pid) {
  char path[64];
  proc_path(path, pid, "stat");
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return -1;
  char buf[256];
  long n = 0;
  do {
    n = ::syscall(SYS_read, fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::syscall(SYS_close, fd);
  if (n <= 0) return -1;
  long close = -1;
  for (long i = 0; i < n; ++i) {
    if (buf[i] == ')') close = i;
  }
  // ") S PPID "
  long i = close + 4;
  if (close < 0 || i >= n) return -1;
  pid_t ppid = 0;
  bool digits = false;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    ppid = ppid * 10 + (buf[i] - '0');
    digits = true;
  }
  return digits ? ppid : -1;
}

constexpr int kTreeDepth = 16;      // deeper processes come to us as their ancestors die
constexpr int kChildrenRoom = 256;  // of one thread, per look; the rest at the next

void kill_beneath(pid_t parent, int parent_fd, bool ours, int depth);

// SIGKILL to `pid`, a child of `parent`, then to everything beneath it.
// A child of ours keeps its pid until we reap it. Any other is signalled
// through a pidfd taken before its parent is read, and only while that
// parent (ours, or held by `parent_fd`) is still there after: so the
// process signalled is one that was `parent`'s child, never another that
// has its pid since.
void kill_child(pid_t parent, int parent_fd, bool ours, pid_t pid, int depth) {
  if (ours) {
    ::syscall(SYS_kill, pid, SIGKILL);
    if (depth < kTreeDepth) kill_beneath(pid, -1, false, depth + 1);
    return;
  }
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  if (parent_of(pid) == parent &&
      (parent_fd < 0 || ::syscall(SYS_pidfd_send_signal, parent_fd, 0, nullptr, 0) == 0) &&
      ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0 && depth < kTreeDepth) {
    kill_beneath(pid, fd, false, depth + 1);
  }
  ::syscall(SYS_close, fd);
}

// SIGKILL to every child of every thread of `parent` (held by `parent_fd`,
// or -1 when it is a child of ours, or us when `ours`) and to what is
// beneath them. A process sent SIGKILL forks no more, so what is looked up
// after is all it has.
void kill_beneath(pid_t parent, int parent_fd, bool ours, int depth) {
  char path[64];
  proc_path(path, parent, "task");
  const int dir =
      static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) return;
  alignas(8) char dents[2048];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, dents, sizeof dents);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      struct Entry {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* e = reinterpret_cast<const Entry*>(dents + at);
      if (e->reclen == 0) break;
      at += e->reclen;
      if (e->name[0] < '0' || e->name[0] > '9') continue;
      char children[96];
      char* out = children;
      for (const char* c = path; *c != '\0'; ++c) *out++ = *c;
      *out++ = '/';
      for (const char* c = e->name; *c != '\0' && out < children + 80; ++c) *out++ = *c;
      for (const char* c = "/children"; *c != '\0'; ++c) *out++ = *c;
      *out = '\0';
      const int fd =
          static_cast<int>(::syscall(SYS_openat, AT_FDCWD, children, O_RDONLY | O_CLOEXEC));
      if (fd < 0) continue;
      pid_t pids[kChildrenRoom];
      int count = 0;
      each_pid_in(fd, [&](pid_t pid) {
        if (count < kChildrenRoom) pids[count++] = pid;
      });
      ::syscall(SYS_close, fd);
      for (int i = 0; i < count; ++i) kill_child(parent, parent_fd, ours, pids[i], depth);
    }
  }
  ::syscall(SYS_close, dir);
}

// The state of the run; on the reaper's stack.
struct Run {
  pid_t program = -1;
  bool program_ended = false;
  Report end = kExited;
  int end_value = 0;
  bool stopping = false;
  bool killing = false;
  long kill_at = 0;
  // Children already sent SIGTERM (more are sent it again).
  pid_t termed[256] = {};
  int termed_count = 0;

  bool was_termed(pid_t pid) const {
    for (int i = 0; i < termed_count; ++i) {
      if (termed[i] == pid) return true;
    }
    return false;
  }
  void forget(pid_t pid) {
    for (int i = 0; i < termed_count; ++i) {
      if (termed[i] == pid) termed[i] = termed[--termed_count];
    }
  }
};

// Reaps every child that has ended, reporting the program's end; false once
// no child is left.
bool reap_ended(Run& run) {
  for (;;) {
    siginfo_t info{};
    if (::syscall(SYS_waitid, P_ALL, 0, &info, WEXITED | WNOHANG, nullptr) < 0) {
      if (errno == EINTR) continue;
      return false;  // ECHILD
    }
    if (info.si_pid == 0) return true;
    run.forget(info.si_pid);
    if (info.si_pid == run.program && !run.program_ended) {
      run.program_ended = true;
      run.end = info.si_code == CLD_EXITED ? kExited : kKilled;
      run.end_value = info.si_status;
      write_record(run.end, run.end_value);
    }
  }
}

void begin_stop(Run& run, int grace_ms, bool isolated, bool own_session) {
  const long until = now_ms() + (grace_ms < 0 ? 0 : grace_ms);
  if (run.stopping) {
    if (until < run.kill_at) run.kill_at = until;
    return;
  }
  run.stopping = true;
  run.kill_at = until;
  // As process 1 of the run's namespace, -1 is every process of the run
  // but us. Otherwise our group is the run's: only our descendants can be
  // in our session. SIGCONT lets a stopped process act on its SIGTERM.
  const pid_t everyone = isolated ? -1 : own_session ? 0 : -2;
  if (everyone == -2) return;
  ::syscall(SYS_kill, everyone, SIGTERM);
  ::syscall(SYS_kill, everyone, SIGCONT);
}

void signal_children(Run& run, bool isolated) {
  if (!run.killing && now_ms() >= run.kill_at) run.killing = true;
  if (isolated) {
    if (run.killing) ::syscall(SYS_kill, -1, SIGKILL);
    return;
  }
  if (run.killing) {
    kill_beneath(static_cast<pid_t>(::syscall(SYS_getpid)), -1, true, 0);
    return;
  }
  for_each_child([&](pid_t pid) {
    if (!run.was_termed(pid)) {
      ::syscall(SYS_kill, pid, SIGTERM);
      ::syscall(SYS_kill, pid, SIGCONT);
      if (run.termed_count < 256) run.termed[run.termed_count++] = pid;
    }
  });
}

// The next stop signal or SIGCHLD, with what came with it; 0 when
// `wait_ms` (if not negative) passed first or the wait was interrupted.
int next_signal(long wait_ms, int stop_signal, siginfo_t* info) {
  Mask wanted = kStopSignals | bit(SIGCHLD) | (stop_signal > 0 ? bit(stop_signal) : 0);
  timespec limit{wait_ms / 1000, (wait_ms % 1000) * 1000000};
  long sig =
      ::syscall(SYS_rt_sigtimedwait, &wanted, info, wait_ms < 0 ? nullptr : &limit, sizeof wanted);
  return sig > 0 ? static_cast<int>(sig) : 0;
}

[[noreturn]] void end_as(const Run& run) {
  if (run.program < 0) ::syscall(SYS_exit_group, 127);
  if (run.end == kKilled) {
    const int signal = run.end_value;
    if (signal != SIGKILL && signal != SIGSTOP) default_action(signal);
    set_mask(~bit(signal));
    ::syscall(SYS_kill, ::syscall(SYS_getpid), signal);
    ::syscall(SYS_exit_group, 128 + signal);
  }
  ::syscall(SYS_exit_group, run.end_value);
  __builtin_unreachable();
}

// Writes `text` whole to a file of /proc/self; 0 or the errno.
int write_proc(const char* path, const char* text) {
  long n = 0;
  while (text[n] != '\0') ++n;
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC));
  if (fd < 0) return errno;
  int err = 0;
  if (::syscall(SYS_write, fd, text, n) != n) err = errno != 0 ? errno : EIO;
  ::syscall(SYS_close, fd);
  return err;
}

// Inside the namespaces the clone made: the ids mapped (when in a user
// namespace of our own) and a fresh /proc, whose pids are the run's. Our
// mounts become slaves first, so what we mount never reaches the mounts we
// were copied from. 0 or the errno.
int set_up_isolation(const Plan& plan) {
  if (plan.uid_map != nullptr) {
    // A gid map needs setgroups denied first; the run never changes its groups.
    if (int err = write_proc("/proc/self/setgroups", "deny"); err != 0 && err != ENOENT) return err;
    if (int err = write_proc("/proc/self/uid_map", plan.uid_map); err != 0) return err;
    if (int err = write_proc("/proc/self/gid_map", plan.gid_map); err != 0) return err;
  }
  if (::syscall(SYS_mount, nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return errno;
  if (::syscall(SYS_mount, "proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
      0) {
    return errno;
  }
  return 0;
}

// Maps the ids of the program's user namespace (the program is `pid`, ours
// until it execs). 0 or the errno.
int map_inner_ids(const Plan& plan, pid_t pid) {
  char path[64];
  proc_path(path, pid, "uid_map");
  if (int err = write_proc(path, plan.inner_uid_map); err != 0) return err;
  proc_path(path, pid, "gid_map");
  return write_proc(path, plan.inner_gid_map);
}

// Forks the program's process: in a user namespace and a mount namespace
// of its own when the plan names their ids, which are mapped before the
// child goes on. 0 in the child, its pid here, or -1 with `err` set and
// `setup` telling whether the namespaces were what failed.
pid_t fork_program(const Plan& plan, int* err, bool* setup) {
  *setup = false;
  if (plan.inner_uid_map == nullptr) {
    const pid_t pid = plain_fork();
    if (pid < 0) *err = errno;
    return pid;
  }
  int go[2];
  if (::syscall(SYS_pipe2, go, O_CLOEXEC) != 0) {
    *err = errno;
    return -1;
  }
  const auto pid =
      static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWNS | SIGCHLD, 0, 0, 0, 0));
  if (pid == 0) {
    // Goes on only once its ids are mapped: until then it would be nobody.
    ::syscall(SYS_close, go[1]);
    int mapped = EIO;
    while (::syscall(SYS_read, go[0], &mapped, sizeof mapped) < 0 && errno == EINTR) {
    }
    ::syscall(SYS_close, go[0]);
    if (mapped != 0) ::syscall(SYS_exit_group, 127);
    return 0;
  }
  const int clone_err = errno;
  ::syscall(SYS_close, go[0]);
  int mapped = pid < 0 ? clone_err : map_inner_ids(plan, pid);
  if (pid > 0) {
    while (::syscall(SYS_write, go[1], &mapped, sizeof mapped) < 0 && errno == EINTR) {
    }
  }
  ::syscall(SYS_close, go[1]);
  if (pid > 0 && mapped == 0) return pid;
  if (pid > 0) {
    siginfo_t info{};
    while (::syscall(SYS_waitid, P_PID, pid, &info, WEXITED, nullptr) < 0 && errno == EINTR) {
    }
  }
  *err = mapped;
  // Out of processes is no fault of the namespaces.
  *setup = !(pid < 0 && clone_err == EAGAIN);
  return -1;
}

// True once the process that forked us has ended.
bool parent_gone(const Plan& plan) {
  if (!plan.isolated && ::syscall(SYS_getppid) != plan.parent) return true;
  if (plan.parent_fd < 0) return false;
  pollfd p{plan.parent_fd, POLLIN, 0};
  timespec now{0, 0};
  return ::syscall(SYS_ppoll, &p, 1, &now, nullptr, 0) == 1;
}

// In the program's child: its standard streams are 0-2 already; nothing
// else stays open but `report`, which closes at the exec.
[[noreturn]] void exec_program(const Plan& plan, int report) {
  close_from(3, static_cast<unsigned>(report - 1));
  close_from(report + 1);
  for (int signal = 1; signal <= kSignals; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) default_action(signal);
  }
  set_mask(0);
  int err = 0;
  if (plan.working_folder != nullptr && ::syscall(SYS_chdir, plan.working_folder) != 0) {
    err = errno;
  } else {
    ::syscall(SYS_execve, plan.program, plan.argv, plan.envp);
    err = errno;
  }
  ::syscall(SYS_write, report, &err, sizeof err);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

}  // namespace

void run_reaper(const Plan& plan) noexcept {
  set_mask(~Mask{0});
  // An ignored SIGCHLD would have the kernel reap our children for us.
  default_action(SIGCHLD);
  if (plan.probe) {
    int err = set_up_isolation(plan);
    bool setup = false;
    if (err == 0 && plan.inner_uid_map != nullptr) {
      const pid_t pid = fork_program(plan, &err, &setup);
      if (pid == 0) ::syscall(SYS_exit_group, 0);
      siginfo_t info{};
      if (pid > 0) ::syscall(SYS_waitid, P_PID, pid, &info, WEXITED, nullptr);
    }
    ::syscall(SYS_exit_group, err);
  }
  // Our group is the run's only once we lead a session: until then (setsid
  // refused because a group has our id) no signal goes to a group.
  const bool own_session = ::syscall(SYS_setsid) >= 0;
  ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  ::syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // Gone before the parent-death signal was asked for: stop at once.
  const bool orphaned = parent_gone(plan);

  // The program's streams on 0-2, the reports on 3, nothing else of the
  // process we were forked from.
  int in = plan.in_fd;
  if (in < 0) in = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY));
  ::syscall(SYS_dup2, in, 0);
  ::syscall(SYS_dup2, plan.out_fd, 1);
  ::syscall(SYS_dup2, plan.err_fd, 2);
  if (plan.report_fd != 3) ::syscall(SYS_dup2, plan.report_fd, 3);
  ::syscall(SYS_fcntl, 3, F_SETFD, FD_CLOEXEC);
  close_from(4);

  Run run;
  int report[2];
  // Still dumpable here: a process of ours may write its own id maps only then.
  int err = plan.isolated ? set_up_isolation(plan) : 0;
  Report failure = err != 0 ? kSetUpFailed : kNotMade;
  ::syscall(SYS_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (err != 0) {
    // The run never starts.
  } else if (::syscall(SYS_pipe2, report, O_CLOEXEC) != 0) {
    err = errno;
  } else {
    bool setup = false;
    const pid_t pid = fork_program(plan, &err, &setup);
    if (pid == 0) exec_program(plan, report[1]);
    if (setup) failure = kSetUpFailed;
    ::syscall(SYS_close, report[1]);
    int exec_err = 0;
    long n = 0;
    do {
      n = ::syscall(SYS_read, report[0], &exec_err, sizeof exec_err);
    } while (n < 0 && errno == EINTR);
    ::syscall(SYS_close, report[0]);
    if (pid > 0 && n == sizeof exec_err) {
      err = exec_err;
      failure = kStartFailed;
      siginfo_t info{};
      while (::syscall(SYS_waitid, P_PID, pid, &info, WEXITED, nullptr) < 0 && errno == EINTR) {
      }
    } else if (pid > 0) {
      run.program = pid;
    }
  }
  for (int fd = 0; fd <= 2; ++fd) ::syscall(SYS_close, fd);
  if (run.program < 0) {
    write_record(failure, err != 0 ? err : EIO);
    end_as(run);
  }
  write_record(kStarted, run.program);

  if (orphaned) begin_stop(run, plan.grace_ms, plan.isolated, own_session);
  while (reap_ended(run)) {
    // What the program left once it ended by itself is stopped as well.
    if (run.program_ended) begin_stop(run, plan.grace_ms, plan.isolated, own_session);
    if (run.stopping) signal_children(run, plan.isolated);
    long wait_ms = -1;
    if (run.stopping && !run.killing) {
      wait_ms = run.kill_at - now_ms();
      if (wait_ms < 0) wait_ms = 0;
    }
    siginfo_t info{};
    const int signal = next_signal(wait_ms, plan.stop_signal, &info);
    if (signal != 0 && ((kStopSignals & bit(signal)) != 0 || signal == plan.stop_signal)) {
      int grace = plan.grace_ms;
      if (info.si_code == SI_QUEUE && info.si_value.sival_int >= 0) {
        grace = info.si_value.sival_int;
      }
      begin_stop(run, grace, plan.isolated, own_session);
    }
  }
  end_as(run);
}

}  // namespace ormelk::platform::reaper
