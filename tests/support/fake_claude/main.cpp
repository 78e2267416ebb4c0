// A stand-in for the `claude` command-line tool in tests.
//
// It works from the folder its argv[0] names (tests link it there as
// "claude"). Every run reads its standard input to the end, then writes one
// record of itself to calls/<id>.json in that folder (argv, cwd, the
// environment, the open descriptors, its pid, its id and the size of its
// input; the input itself goes to calls/<id>.stdin), and then answers as the
// folder's claude.script says. The pids it records and writes are those the
// folder's "pid.sock" tells (the test's view, see fake_claude.hpp), else its
// own. The script is one JSON object:
//
//   {"version": REPLY,                  answer to a lone "--version"
//    "replies": [REPLY, ...],           the first whose "when_input_contains"
//                                       is in the input (or that has none)
//   }
//
// REPLY: {"stdout": text, "stdout_hex": "ff fe ...", "stderr": text,
//         "exit": code, "early_stdout_bytes": n, "early_stderr_bytes": n,
//         "skip_input": bool, "wait_for": path, "delay_ms": n,
//         "fork_sleeper": path, "sleeper_ignores_term": bool,
//         "helpers": {"stay": path, "setsid": path, "daemon": path},
//         "helpers_ignore_term": bool, "signal": n, "signal_parent": n,
//         "trace_parent": bool, "when_input_contains": text}
// "signal" ends the run by that signal once it has answered (instead of
// "exit"). "early_*" bytes ('x') are written before the input is read; "skip_input"
// exits without reading it at all; "fork_sleeper" starts, after the record,
// a process of its own that writes its pid to that file and sleeps for two
// minutes (ignoring SIGTERM if asked), holding the output pipes; "wait_for"
// then holds the run until that file exists (at most two minutes).
// "helpers" start, after the record, sleepers that let go of the standard
// streams and write their pid to the path named: "stay" a plain child,
// "setsid" a child in a session of its own, "daemon" the grandchild of a
// child that made a session of its own and ended (so it is nobody's child
// here); the run goes on once each has written its pid. "signal_parent"
// then sends that signal to our parent (the run's reaper; then the file
// "parent_signalled" appears in the folder) and
// "trace_parent" attaches to it with ptrace and stops it (then the file
// "parent_traced" says "attached", or "refused"); the record's
// "ppid" is the parent's pid as we see it. Without a script:
// "--version" prints "1.0.0 (fake)", anything else "Fake title".
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string read_stdin() {
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return all;
    all.append(buf, static_cast<std::size_t>(n));
  }
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::stoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  std::istringstream in(hex);
  std::string byte;
  while (in >> byte) out += static_cast<char>(std::stoi(byte, nullptr, 16));
  return out;
}

// Our pid as the test sees it (asked of the folder's pid.sock), else our own.
int seen_pid(const fs::path& folder) {
  const std::string path = (folder / "pid.sock").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return ::getpid();
  path.copy(addr.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ::getpid();
  std::string text;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buf[32];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text.empty() ? ::getpid() : std::stoi(text);
}

json load_script(const fs::path& folder) {
  std::ifstream in(folder / "claude.script");
  if (!in) return json::object();
  return json::parse(in, nullptr, false);
}

json pick_reply(const json& script, bool version, const std::string& input) {
  if (version) {
    if (script.contains("version")) return script["version"];
    return json{{"stdout", "1.0.0 (fake)\n"}};
  }
  for (const auto& r : script.value("replies", json::array())) {
    if (!r.contains("when_input_contains") ||
        input.find(r["when_input_contains"].get<std::string>()) != std::string::npos) {
      return r;
    }
  }
  return json{{"stdout", "Fake title\n"}};
}

// This run's id: the name of its files under calls/.
std::string run_id;

void record(const fs::path& folder, int argc, char** argv, const std::string& input) {
  json rec;
  const int pid = seen_pid(folder);
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  run_id = std::to_string(pid) + "-" + std::to_string(now);
  rec["pid"] = pid;
  rec["id"] = run_id;
  rec["ppid"] = ::getppid();
  rec["argv"] = std::vector<std::string>(argv, argv + argc);
  rec["cwd"] = fs::current_path().string();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  rec["env"] = env;
  rec["fds"] = open_descriptors();
  rec["stdin_bytes"] = input.size();
  rec["time_ns"] = now;
  fs::path calls = folder / "calls";
  fs::create_directories(calls);
  const std::string& name = run_id;
  std::ofstream(calls / (name + ".stdin"), std::ios::binary) << input;
  std::ofstream(calls / (name + ".tmp")) << rec.dump();
  fs::rename(calls / (name + ".tmp"), calls / (name + ".json"));
}

// Lets go of the standard streams, writes our pid to `pid_file` and sleeps
// for two minutes (ignoring SIGTERM if asked), then ends.
[[noreturn]] void sleep_as_helper(const fs::path& folder, const fs::path& pid_file,
                                  bool ignores_term) {
  if (ignores_term) ::signal(SIGTERM, SIG_IGN);
  int null_fd = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
  if (null_fd > 2) ::close(null_fd);
  std::ofstream(pid_file.string() + ".tmp") << seen_pid(folder) << '\n';
  fs::rename(pid_file.string() + ".tmp", pid_file);
  std::this_thread::sleep_for(std::chrono::minutes(2));
  ::_exit(0);
}

void start_helpers(const fs::path& folder, const json& helpers, bool ignores_term) {
  std::vector<fs::path> written;
  for (const auto& [kind, path] : helpers.items()) {
    const fs::path pid_file = path.get<std::string>();
    written.push_back(pid_file);
    pid_t first = ::fork();
    if (first != 0) {
      if (kind == "daemon") ::waitpid(first, nullptr, 0);
      continue;
    }
    if (kind == "setsid" || kind == "daemon") ::setsid();
    if (kind == "daemon" && ::fork() != 0) ::_exit(0);
    sleep_as_helper(folder, pid_file, ignores_term);
  }
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (const auto& f : written) {
    while (!fs::exists(f) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = fs::path(argv[0]).parent_path();
  json script = load_script(folder);
  bool version = argc == 2 && std::string(argv[1]) == "--version";
  // The reply is chosen from the input, so a reply that acts before the
  // input is read comes from the script's first entry.
  json early = pick_reply(script, version, "");
  write_all(1, std::string(early.value("early_stdout_bytes", 0), 'x'));
  write_all(2, std::string(early.value("early_stderr_bytes", 0), 'x'));
  std::string input = early.value("skip_input", false) ? std::string() : read_stdin();
  json reply = pick_reply(script, version, input);
  record(folder, argc, argv, input);
  if (reply.contains("fork_sleeper")) {
    const fs::path pid_file = reply["fork_sleeper"].get<std::string>();
    const bool ignores_term = reply.value("sleeper_ignores_term", false);
    if (::fork() == 0) {
      if (ignores_term) ::signal(SIGTERM, SIG_IGN);
      std::ofstream(pid_file.string() + ".tmp") << seen_pid(folder) << '\n';
      fs::rename(pid_file.string() + ".tmp", pid_file);
      std::this_thread::sleep_for(std::chrono::minutes(2));
      ::_exit(0);
    }
  }
  if (reply.contains("helpers")) {
    start_helpers(folder, reply["helpers"], reply.value("helpers_ignore_term", false));
  }
  if (reply.contains("signal_parent")) {
    ::kill(::getppid(), reply["signal_parent"].get<int>());
    std::ofstream(folder / "parent_signalled") << "\n";
  }
  if (reply.value("trace_parent", false)) {
    const pid_t parent = ::getppid();
    const bool attached = ::ptrace(PTRACE_SEIZE, parent, nullptr, nullptr) == 0;
    if (attached) ::ptrace(PTRACE_INTERRUPT, parent, nullptr, nullptr);
    std::ofstream(folder / "parent_traced") << (attached ? "attached\n" : "refused\n");
  }
  if (reply.contains("wait_for")) {
    fs::path gate = reply["wait_for"].get<std::string>();
    auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!fs::exists(gate) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(reply.value("delay_ms", 0)));
  std::string out = reply.value("stdout", std::string());
  if (reply.contains("stdout_hex")) out += from_hex(reply["stdout_hex"].get<std::string>());
  write_all(1, out);
  write_all(2, reply.value("stderr", std::string()));
  const fs::path calls = folder / "calls";
  std::ofstream(calls / (run_id + ".done.tmp"))
      << std::chrono::system_clock::now().time_since_epoch().count();
  fs::rename(calls / (run_id + ".done.tmp"), calls / (run_id + ".done"));
  if (reply.contains("signal")) {
    const int signal_number = reply["signal"].get<int>();
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
  }
  return reply.value("exit", 0);
}
