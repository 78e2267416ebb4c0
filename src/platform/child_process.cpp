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
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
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

// One running child and our ends of its pipes. Dropping it before its run
// has ended (the awaiting task was cancelled or destroyed) stops the run;
// the registry reaps it.
struct Running {
  Running(const asio::any_io_executor& ex, std::shared_ptr<ChildGroups> groups)
      : in(ex), out(ex), err(ex), notify(ex), groups(std::move(groups)) {}
  ~Running() {
    if (run && run->state().phase != ChildRun::Phase::ended) run->stop(grace);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  Descriptor in;
  Descriptor out;
  Descriptor err;
  Descriptor notify;  // readable when the run's state has changed
  std::shared_ptr<ChildGroups> groups;
  std::shared_ptr<ChildRun> run;
  std::string input;
  std::string out_bytes;
  std::string err_bytes;
  std::size_t output_limit = 0;
  std::chrono::milliseconds grace{kChildStopGrace};
  bool too_much = false;
};

// Starts the child with its standard streams wired to fresh pipes and hands
// our ends and its run to `running`.
void start_child(ChildSpec& spec, Running& running) {
  if (!spec.program.is_absolute()) throw_errno(ENOENT, "program path is not absolute");
  Pipe out;
  Pipe err;
  std::optional<Pipe> in;
  try {
    out = make_pipe();
    err = make_pipe();
    if (spec.input) in = make_pipe();
  } catch (const std::system_error& e) {
    throw ChildStartRefused(e.code(), "pipe2");
  }

  ChildSpawn spawn;
  spawn.program = spec.program.string();
  spawn.argv.reserve(spec.args.size() + 1);
  spawn.argv.push_back(spawn.program);
  for (auto& a : spec.args) spawn.argv.push_back(std::move(a));
  spawn.environment = std::move(spec.environment);
  spawn.working_folder = spec.working_folder.string();
  spawn.stop_grace = spec.stop_grace;
  spawn.in_fd = in ? in->read.release() : -1;
  spawn.out_fd = out.write.release();
  spawn.err_fd = err.write.release();
  running.grace = spec.stop_grace;
  try {
    running.run = spec.groups->start(std::move(spawn));
  } catch (const std::system_error& e) {
    throw ChildStartRefused(e.code(), "start");
  }
  // From here a throw leaves nothing running: the guard stops the run.
  struct StopUnlessKept {
    ChildRun* run;
    ~StopUnlessKept() {
      if (run != nullptr) run->stop(std::chrono::milliseconds(0));
    }
  } guard{running.run.get()};
  int notify = ::fcntl(running.run->notify_fd(), F_DUPFD_CLOEXEC, 3);
  if (notify < 0) throw_errno(errno, "fcntl");
  Fd notify_owned(notify);
  running.notify.assign(notify_owned.get());
  notify_owned.release();
  running.out.assign(out.read.get());
  out.read.release();
  running.err.assign(err.read.get());
  err.read.release();
  if (in) {
    running.in.assign(in->write.get());
    in->write.release();
    running.input = std::move(*spec.input);
  }
  running.output_limit = spec.output_limit;
  guard.run = nullptr;
}

asio::awaitable<void> write_input(std::shared_ptr<Running> run) {
  if (!run->in.is_open()) co_return;
  boost::system::error_code ec;
  co_await asio::async_write(run->in, asio::buffer(run->input),
                             asio::redirect_error(asio::use_awaitable, ec));
  // A child that ends without reading its input (EPIPE) is not our failure.
  run->in.close(ec);
  std::string().swap(run->input);
}

// Reads one stream to its end; past the output limit it throws, which ends
// the collection.
asio::awaitable<void> read_to_end(std::shared_ptr<Running> run, bool standard_error) {
  Descriptor& from = standard_error ? run->err : run->out;
  std::string& into = standard_error ? run->err_bytes : run->out_bytes;
  std::array<char, 65536> chunk;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await from.async_read_some(asio::buffer(chunk),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (into.size() + n > run->output_limit) {
      run->too_much = true;
      throw ChildOutputTooLarge(run->output_limit);
    }
    into.append(chunk.data(), n);
    if (ec) break;
  }
}

// Waits until the run's state satisfies `done`; returns early when the wait
// is cancelled.
template <class Done>
asio::awaitable<void> wait_state(std::shared_ptr<Running> run, Done done) {
  for (;;) {
    if (done(run->run->state())) co_return;
    boost::system::error_code ec;
    co_await run->notify.async_wait(Descriptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::uint64_t count = 0;
    (void)!::read(run->notify.native_handle(), &count, sizeof count);
  }
}

bool exited(const ChildRun::State& s) { return s.phase >= ChildRun::Phase::exited; }
bool ended(const ChildRun::State& s) { return s.phase == ChildRun::Phase::ended; }

// Ends when the child has ended and both pipes are at their end, or when
// the output went past its limit.
asio::awaitable<void> collect(std::shared_ptr<Running> run) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, write_input(run), asio::deferred),
      asio::co_spawn(ex, read_to_end(run, false), asio::deferred),
      asio::co_spawn(ex, read_to_end(run, true), asio::deferred),
      asio::co_spawn(ex, wait_state(run, exited), asio::deferred));
  auto all = group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  co_await std::move(all);
}

// True once nothing of the run lives, false when `limit` came first.
asio::awaitable<bool> wait_for_end(std::shared_ptr<Running> run,
                                   std::chrono::steady_clock::duration limit) {
  auto wait = wait_state(run, ended);
  auto limited = runtime::with_timeout(std::move(wait), limit);
  co_await std::move(limited);
  co_return ended(run->run->state());
}

// Stops a run through its reaper, which gives the whole run SIGTERM and,
// after `grace`, SIGKILL, and returns once nothing of the run is left. A
// reaper that has not ended within another grace is killed itself.
asio::awaitable<void> stop_child(std::shared_ptr<Running> run, std::chrono::milliseconds grace) {
  run->run->stop(grace);
  auto first = wait_for_end(run, 2 * grace);
  if (co_await std::move(first)) co_return;
  run->run->kill_reaper();
  auto last = wait_for_end(run, grace);
  co_await std::move(last);
}

}  // namespace

asio::awaitable<std::optional<ChildExit>> run_child(
    ChildSpec spec, std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  if (!spec.groups) throw_errno(EINVAL, "no ChildGroups");
  auto run = std::make_shared<Running>(ex, spec.groups);
  start_child(spec, *run);
  // Input and output flow from the start: a program that could not start
  // counts as ended, and its pipes close.
  auto now = std::chrono::steady_clock::now();
  auto remaining = deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
  auto task = collect(run);
  auto limited = runtime::with_timeout(std::move(task), remaining);
  bool in_time = co_await std::move(limited);
  if (const auto started = run->run->state(); started.start_error != 0) {
    if (started.run_refused)
      throw ChildStartRefused(started.start_error, std::generic_category(), "clone");
    throw_errno(started.start_error, "execve");
  }
  if (!in_time || run->too_much) {
    auto stop = stop_child(run, spec.stop_grace);
    co_await std::move(stop);
    if (run->too_much) throw ChildOutputTooLarge(spec.output_limit);
    co_return std::nullopt;
  }

  const ChildRun::State state = run->run->state();
  ChildExit exit;
  exit.exit_code = state.exit_code;
  exit.term_signal = state.term_signal;
  exit.out = std::move(run->out_bytes);
  exit.err = std::move(run->err_bytes);
  co_return exit;
}

ChildOutputTooLarge::ChildOutputTooLarge(std::size_t limit)
    : std::runtime_error("output larger than " + std::to_string(limit) + " bytes"), limit_(limit) {}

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
