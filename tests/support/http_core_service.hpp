// The built service started for an HTTP test: a temporary HOME holding its
// configuration file (mDNS off, 127.0.0.1 and a free port), the service's own
// environment variables cleared, and helpers to wait for it and stop it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::testing {

struct ServiceConfig {
  std::string storage = "ephemeral";      // "db" or "ephemeral"
  std::vector<std::string> server_lines;  // extra lines of [server] ("api_key = \"k\"")
  std::string tail;                       // TOML after [server] (watch tables, [ai])
  bool write_file = true;                 // false: start without a configuration file
  std::uint16_t port = 0;                 // 0: a free one
};

class ServiceUnderTest {
 public:
  explicit ServiceUnderTest(ServiceConfig config = {});
  ~ServiceUnderTest();

  // Starts the binary with `env` on top of the cleared service variables and
  // waits until it answers TCP connections; false (with the log kept) when it
  // did not come up.
  bool start(std::map<std::string, std::string> env = {}, std::vector<std::string> extra_args = {});
  // SIGINT and the exit status (nullopt when it did not exit in time).
  std::optional<int> interrupt(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path config_file() const { return home_.path() / ".dovra" / "config.toml"; }
  ChildProcess& process() { return *child_; }
  std::string log() const { return child_ ? child_->err() : std::string(); }

  // The configuration text written for `config` and this port.
  std::string config_text() const;

 private:
  TempDir home_;
  ServiceConfig config_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

// The service's environment with every variable it reads cleared, HOME set.
std::map<std::string, std::string> service_env(const std::filesystem::path& home);

// True once a TCP connection to 127.0.0.1:port succeeds within the time-out.
bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace ormelk::testing
