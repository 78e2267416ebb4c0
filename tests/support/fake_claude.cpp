#include "fake_claude.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "temp_dir.hpp"

namespace ormelk::testing {

namespace fs = std::filesystem;

fs::path fake_claude_program() { return ORMELK_FAKE_CLAUDE; }

// Answers each connection with the peer's pid (the kernel gives it as this
// process sees it) in decimal, then closes it.
struct FakeClaude::PidTeller {
  explicit PidTeller(const fs::path& socket_path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_path.string();
    // The path needs room for its closing NUL. Returning here leaves both descriptors at -1 and no
    // thread, which the destructor accepts.
    if (path.size() >= sizeof addr.sun_path) return;  // the fake then writes its own pids
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_fd = ::eventfd(0, EFD_CLOEXEC);
    ::unlink(path.c_str());
    // A failure at any step leaves the thread unstarted; the destructor closes whichever
    // descriptors were opened.
    if (listen_fd < 0 || stop_fd < 0 ||
        ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd, 64) != 0) {
      return;
    }
    thread = std::thread([this] { serve(); });
  }
  ~PidTeller() {
    const std::uint64_t one = 1;
    // The write wakes the thread out of its endless poll. The join comes before the closes, so
    // serve() never polls a descriptor number that has been closed.
    if (thread.joinable()) {
      (void)!::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (listen_fd >= 0) ::close(listen_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }
  // The thread works through this object's address, so the object must stay where it was built.
  PidTeller(const PidTeller&) = delete;
  PidTeller& operator=(const PidTeller&) = delete;

  void serve() const {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Stop is looked at before accepting, so connections still waiting do not delay the
      // destructor.
      if (fds[1].revents != 0) return;
      const int peer = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      ucred cred{};
      socklen_t size = sizeof cred;
      // The pid is 0 when the peer is not visible in this process's pid namespace; it then gets an
      // empty answer.
      if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.pid > 0) {
        const std::string text = std::to_string(cred.pid);
        (void)!::write(peer, text.data(), text.size());
      }
      ::close(peer);
    }
  }

  int listen_fd = -1;
  int stop_fd = -1;
  std::thread thread;
};

FakeClaude::FakeClaude(fs::path folder) : folder_(std::move(folder)), path_(folder_ / "claude") {
  fs::create_directories(folder_);
  // This throws if the link already exists, so each fake needs a folder without a "claude" in it.
  fs::create_symlink(fake_claude_program(), path_);
  teller_ = std::make_shared<PidTeller>(folder_ / "pid.sock");
}

void FakeClaude::script(const nlohmann::json& script) const {
  write_file(folder_ / "claude.script", script.dump());
}

void FakeClaude::reply(const nlohmann::json& reply) const {
  script(nlohmann::json{{"replies", nlohmann::json::array({reply})}});
}

std::vector<nlohmann::json> FakeClaude::calls() const {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  // If "calls" cannot be opened, as before a first run creates it, ec is set and the result is
  // empty.
  for (fs::directory_iterator it(folder_ / "calls", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    out.push_back(nlohmann::json::parse(read_file(it->path())));
  }
  // A directory lists its entries in no set order, so the calls are put in order of their recorded
  // time.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a["time_ns"].template get<long long>() < b["time_ns"].template get<long long>();
  });
  return out;
}

std::string FakeClaude::input_of(const nlohmann::json& call) const {
  return read_file(folder_ / "calls" / (call["id"].get<std::string>() + ".stdin"));
}

std::optional<long long> FakeClaude::ended_at(const nlohmann::json& call) const {
  const fs::path done = folder_ / "calls" / (call["id"].get<std::string>() + ".done");
  std::error_code ec;
  // No .done file means no recorded end, which is not an error.
  if (!fs::exists(done, ec)) return std::nullopt;
  return std::stoll(read_file(done));
}

std::vector<nlohmann::json> wait_for_calls(const FakeClaude& fake, std::size_t count) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto calls = fake.calls();
  while (calls.size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    calls = fake.calls();
  }
  // After 30 s this returns what there is, so the caller must check the size; it may also exceed
  // count.
  return calls;
}

std::optional<std::string> recorded_env(const nlohmann::json& call, const std::string& name) {
  for (const auto& entry : call["env"]) {
    std::string e = entry.get<std::string>();
    // The "=" is part of the match, so asking for "HOME" does not find "HOMEDIR=/x".
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

bool process_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold spaces or ")", so the last one is
  // sought: in "12 (a) b) S 1" the state is the S two places after it. A zombie (Z) counts as not
  // running.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool wait_until_reaped(int pid, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    // A zombie keeps its /proc entry until its parent waits for it, so this asks for more than
    // wait_until_stopped does.
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool wait_until_stopped(int pid, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The state is checked before the clock, so even 0 seconds gives one look.
  while (process_running(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace ormelk::testing
