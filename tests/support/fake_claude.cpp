#include "fake_claude.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "temp_dir.hpp"

namespace ormelk::testing {

namespace fs = std::filesystem;

fs::path fake_claude_program() { return ORMELK_FAKE_CLAUDE; }

FakeClaude::FakeClaude(fs::path folder) : folder_(std::move(folder)), path_(folder_ / "claude") {
  fs::create_directories(folder_);
  fs::create_symlink(fake_claude_program(), path_);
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
  for (fs::directory_iterator it(folder_ / "calls", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    out.push_back(nlohmann::json::parse(read_file(it->path())));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a["time_ns"].template get<long long>() < b["time_ns"].template get<long long>();
  });
  return out;
}

std::string FakeClaude::input_of(const nlohmann::json& call) const {
  return read_file(folder_ / "calls" / (std::to_string(call["pid"].get<int>()) + ".stdin"));
}

std::optional<long long> FakeClaude::ended_at(const nlohmann::json& call) const {
  const fs::path done = folder_ / "calls" / (std::to_string(call["pid"].get<int>()) + ".done");
  std::error_code ec;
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
  return calls;
}

std::optional<std::string> recorded_env(const nlohmann::json& call, const std::string& name) {
  for (const auto& entry : call["env"]) {
    std::string e = entry.get<std::string>();
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

bool process_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool wait_until_reaped(int pid, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool wait_until_stopped(int pid, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (process_running(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace ormelk::testing
