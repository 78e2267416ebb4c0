/*
 * Runs the built binary as a child process on a temporary home and finds out when it accepts
 * connections. The constructor settles the port, config_text puts it into the file, and start
 * passes it on the command line too. start has to come before interrupt or process(), which use
 * the child it creates; the destructor stops a child that is still running.
 */
#include "support/http_core_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace ormelk::testing {

std::map<std::string, std::string> service_env(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
          {"DOVRA_LOG", ""},
          {"DOVRA_SERVER_HOST", ""},
          {"DOVRA_SERVER_PORT", ""},
          {"DOVRA_SERVER_API_KEY", ""},
          {"DOVRA_DATA_DIR", ""},
          {"DOVRA_CONFIG_READONLY", ""},
          {"XDG_DATA_HOME", ""},
          {"NO_COLOR", "1"}};
}

// Tries a new socket every 20 ms and closes it at once, so the service sees a connection without a
// request. A time-out of 0 gives false without a try.
bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

ServiceUnderTest::ServiceUnderTest(ServiceConfig config)
    : config_(std::move(config)),
      port_(config_.port != 0 ? config_.port : static_cast<std::uint16_t>(free_port())) {}

ServiceUnderTest::~ServiceUnderTest() {
  // A wait of 0 asks whether the child has exited already. Otherwise it gets 15 seconds after
  // SIGINT to end by itself before SIGKILL.
  if (child_ && !child_->wait(std::chrono::milliseconds(0))) {
    child_->signal(SIGINT);
    if (!child_->wait(std::chrono::seconds(15))) child_->signal(SIGKILL);
  }
}

// Order matters in TOML: storage and data_dir must precede [server] to stay top-level keys, and
// server_lines must follow it before the tail opens another table.
std::string ServiceUnderTest::config_text() const {
  std::string text = "storage = \"" + config_.storage + "\"\n";
  text += "data_dir = \"" + (home_.path() / "data").string() + "\"\n\n";
  text += "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port_) +
          "\nmdns_enabled = false\n";
  for (const auto& line : config_.server_lines) text += line + "\n";
  text += "\n" + config_.tail;
  return text;
}

bool ServiceUnderTest::start(std::map<std::string, std::string> env,
                             std::vector<std::string> extra_args) {
  if (config_.write_file) {
    std::filesystem::create_directories(config_file().parent_path());
    write_file(config_file(), config_text());
    // As --init leaves it: readable by the owner only.
    std::filesystem::permissions(
        config_file(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  auto merged = service_env(home_.path());
  // The caller's entries go in last, so they replace the defaults, HOME included.
  for (auto& [key, value] : env) merged[key] = value;
  std::vector<std::string> argv{ORMELK_BINARY, "-c", config_file().string(), "--port",
                                std::to_string(port_)};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  child_ = std::make_unique<ChildProcess>(argv, merged);
  // The log line comes from this child; the connection then shows that the port accepts.
  if (!child_->wait_for_stderr("Listening on http://", std::chrono::seconds(60))) return false;
  return wait_for_listener(port_, std::chrono::seconds(20));
}

std::optional<int> ServiceUnderTest::interrupt(std::chrono::milliseconds timeout) {
  child_->signal(SIGINT);
  return child_->wait(timeout);
}

}  // namespace ormelk::testing
