// Test helper around the fake `claude` program (tests/support/fake_claude):
// installs it into a folder as "claude", writes its script and reads back
// the records of its runs. While it exists it also tells each process of the
// fake that asks (through the socket "pid.sock" in the folder) its pid as
// this process sees it, so that the pids the fake records and writes are
// ours even when its run has a pid namespace of its own.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ormelk::testing {

// Path of the built fake program.
std::filesystem::path fake_claude_program();

class FakeClaude {
 public:
  // Makes `folder` (and its parents) and links the fake there as "claude".
  explicit FakeClaude(std::filesystem::path folder);
  struct PidTeller;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Replaces the script (see tests/support/fake_claude/main.cpp).
  void script(const nlohmann::json& script) const;
  // Shorthand: one reply for every run, and the default version answer.
  void reply(const nlohmann::json& reply) const;

  // The records of every run so far, oldest first.
  std::vector<nlohmann::json> calls() const;
  // The input of one recorded run.
  std::string input_of(const nlohmann::json& call) const;
  // When a recorded run ended (its clock, ns), once it has.
  std::optional<long long> ended_at(const nlohmann::json& call) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::shared_ptr<PidTeller> teller_;
};

// The fake's records once there are at least `count` (it may still be
// starting when a caller stopped waiting for it), polling up to 30 seconds.
std::vector<nlohmann::json> wait_for_calls(const FakeClaude& fake, std::size_t count);

// Value of NAME in a recorded environment, or nothing.
std::optional<std::string> recorded_env(const nlohmann::json& call, const std::string& name);

// True once /proc has no entry for `pid` (it ended and was reaped), polling
// up to `seconds`.
bool wait_until_reaped(int pid, int seconds = 30);

// True while `pid` runs (a zombie does not count).
bool process_running(int pid);

// True once `pid` no longer runs (see process_running), polling up to
// `seconds`: a process sent SIGKILL a moment ago may not have ended yet.
bool wait_until_stopped(int pid, int seconds = 10);

}  // namespace ormelk::testing
