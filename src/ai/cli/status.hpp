// Locating the AI command-line tool `claude`.
//
// A lookup tries fixed install locations in order, then searches the program
// path, and accepts a location only when the program there answers
// "--version" with exit status 0 within 5 seconds. Nothing is cached: every
// call repeats the whole lookup. Only absolute paths are ever tried. The
// probes are registered in the ChildGroups given (the AiTaskQueue's).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_groups.hpp"

namespace ormelk::ai {

// Why a marker detection or an export could not run: no installed tool.
inline constexpr std::string_view kAiToolMissing =
    "Claude Code CLI not installed. Please install it first.";

// Either installed with both path and version (the version may be empty),
// or not installed with neither. Installed with a path and no version: a
// tool was found there, but it could not be started to ask it (no process
// or descriptor could be had); running it says why.
struct AiCliStatus {
  std::optional<std::filesystem::path> path;
  std::optional<std::string> version;
  bool installed = false;
};

// The install locations, in the order they are tried: under the profile
// folder ".npm-global/bin/claude", ".nvm/versions/node/<version>/bin/claude"
// for each Node version folder present (newest version first),
// ".claude/bin/claude", ".local/bin/claude"; then "/usr/local/bin/claude" and
// "/opt/homebrew/bin/claude". The profile entries are missing when the
// profile folder is unknown or not absolute.
std::vector<std::filesystem::path> cli_candidate_paths();

// How long the "--version" probe waits for an answer.
inline constexpr std::chrono::milliseconds kCliProbeLimit{5000};

// The trimmed standard output of `path --version`, present only when the
// program ended with exit status 0 within `limit`. A program still running
// then is stopped like a tool past its time limit (run.hpp) before this
// returns.
boost::asio::awaitable<std::optional<std::string>> probe_cli_version(
    std::shared_ptr<platform::ChildGroups> children, std::filesystem::path path,
    std::chrono::milliseconds limit = kCliProbeLimit);

// The lookup: the first candidate that exists and answers the probe; else
// the first executable "claude" on the program path, if it answers. A
// candidate whose probe could not even be started (its run could not be
// made) ends the lookup with that candidate and no version. Never fails.
boost::asio::awaitable<AiCliStatus> check_ai_cli(std::shared_ptr<platform::ChildGroups> children);

// check_ai_cli's status when installed, else nothing.
boost::asio::awaitable<std::optional<AiCliStatus>> find_ai_cli(
    std::shared_ptr<platform::ChildGroups> children);

}  // namespace ormelk::ai
