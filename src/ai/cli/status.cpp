/*
 * Finds the `claude` program by running candidate paths with "--version", one after another, until
 * one gives a usable answer. check_ai_cli walks the list from cli_candidate_paths and then falls
 * back on the program path. For each path, probe condenses the run into a Probe, and status_of
 * turns that into either a final status or the signal to go on. The order of the list therefore
 * decides which install wins when several would answer.
 */
#include "ai/cli/status.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <tuple>
#include <utility>

#include "ai/cli/child.hpp"
#include "base/text.hpp"
#include "parser/text.hpp"
#include "platform/known_folders.hpp"
#include "platform/program_path.hpp"

namespace ormelk::ai {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// "v20.11.1" -> (20, 11, 1); names that are no version sort last.
std::tuple<bool, long, long, long> version_key(const std::string& name) {
  // Parts that the name does not reach stay 0, so "v20" gives (20, 0, 0). At most nine digits go
  // into a part, which keeps it within even a 32-bit long.
  long part[3] = {0, 0, 0};
  std::size_t i = (!name.empty() && name[0] == 'v') ? 1 : 0;
  for (int k = 0; k < 3; ++k) {
    std::size_t start = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && i - start < 9) {
      part[k] = part[k] * 10 + (name[i] - '0');
      ++i;
    }
    // A part without digits makes the whole name no version: "v20." is refused although "v20" is
    // accepted.
    if (i == start) return {false, 0, 0, 0};
    if (k < 2 && (i >= name.size() || name[i] != '.')) break;
    ++i;
  }
  return {true, part[0], part[1], part[2]};
}

// The Node version folders of an nvm install, newest version first.
std::vector<fs::path> nvm_candidates(const fs::path& profile) {
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  // A missing or unreadable folder sets ec, which ends the loop with what was found so far instead
  // of throwing.
  for (fs::directory_iterator it(profile / ".nvm/versions/node", ec), end; !ec && it != end;
       it.increment(ec)) {
    found.emplace_back(it->path().filename().string(), it->path() / "bin/claude");
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    auto ka = version_key(a.first);
    auto kb = version_key(b.first);
    // Numbers are compared, not text, so v20.0.0 comes before v9.9.9. Equal keys fall back on the
    // name, which keeps the order independent of the directory listing.
    if (ka != kb) return ka > kb;
    return a.first < b.first;
  });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// stat follows symbolic links, so a dangling link counts as absent. Whether the entry can be run
// is left to the probe.
bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<fs::path> cli_candidate_paths() {
  std::vector<fs::path> out;
  std::optional<fs::path> profile = platform::profile_folder();
  // A relative profile folder would make the candidates depend on the working directory.
  if (profile && profile->is_absolute()) {
    out.push_back(*profile / ".npm-global/bin/claude");
    for (auto& p : nvm_candidates(*profile)) out.push_back(std::move(p));
    out.push_back(*profile / ".claude/bin/claude");
    out.push_back(*profile / ".local/bin/claude");
  }
  out.emplace_back("/usr/local/bin/claude");
  out.emplace_back("/opt/homebrew/bin/claude");
  return out;
}

namespace {

// What a "--version" probe found: the version, or that the probe's run
// could not be made at all (the tool was not asked).
struct Probe {
  std::optional<std::string> version;
  bool refused = false;
};

asio::awaitable<Probe> probe(std::shared_ptr<platform::ChildGroups> children, fs::path path,
                             std::chrono::milliseconds limit) {
  std::optional<platform::ChildExit> exit;
  try {
    auto spec = cli_child_spec(std::move(children), path, {"--version"}, std::nullopt);
    auto run = platform::run_child(std::move(spec), std::chrono::steady_clock::now() + limit);
    exit = co_await std::move(run);
  } catch (const platform::ChildStartRefused&) {
    // Kept apart from the other failures: status_of ends the lookup on a refused run, while an
    // empty Probe lets it go on to the next path.
    co_return Probe{std::nullopt, true};
  } catch (const std::system_error&) {
    co_return Probe{};
  } catch (const platform::ChildOutputTooLarge&) {
    co_return Probe{};
  }
  if (!exit || !exit->success()) co_return Probe{};
  std::string text = base::to_utf8_lossy(exit->out);
  // Empty output after a successful exit still gives a version, the empty string, so the tool
  // counts as installed.
  co_return Probe{std::string(parser::trim_white_space(text)), false};
}

// The status of a path whose probe gave `found`, or nothing to go on.
std::optional<AiCliStatus> status_of(fs::path path, Probe found) {
  if (found.version) return AiCliStatus{std::move(path), std::move(found.version), true};
  if (found.refused) return AiCliStatus{std::move(path), std::nullopt, true};
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<std::string>> probe_cli_version(
    std::shared_ptr<platform::ChildGroups> children, fs::path path,
    std::chrono::milliseconds limit) {
  // The refused flag is dropped here, so a run that could not be made looks the same to the caller
  // as a failed probe.
  Probe found = co_await probe(std::move(children), std::move(path), limit);
  co_return std::move(found.version);
}

asio::awaitable<AiCliStatus> check_ai_cli(std::shared_ptr<platform::ChildGroups> children) {
  for (const fs::path& candidate : cli_candidate_paths()) {
    if (!entry_exists(candidate)) continue;
    // The probes run in sequence, each with its own limit: three programs that hang cost about 15
    // seconds. children is copied because later probes need it too.
    Probe found = co_await probe(children, candidate, kCliProbeLimit);
    if (auto status = status_of(candidate, std::move(found))) co_return std::move(*status);
  }
  std::optional<fs::path> on_path = platform::find_on_path("claude");
  if (on_path) {
    Probe found = co_await probe(children, *on_path, kCliProbeLimit);
    if (auto status = status_of(*on_path, std::move(found))) co_return std::move(*status);
  }
  co_return AiCliStatus{};
}

asio::awaitable<std::optional<AiCliStatus>> find_ai_cli(
    std::shared_ptr<platform::ChildGroups> children) {
  AiCliStatus status = co_await check_ai_cli(std::move(children));
  if (!status.installed) co_return std::nullopt;
  co_return status;
}

}  // namespace ormelk::ai
