// One skill extraction for one session of the database.
//
// Decides whether the session needs one, locates the AI tool, builds the
// prompt from the session's transcript, runs the tool for up to 120
// seconds, and for every skill of its reply links the session to the stored
// skill it repeats or stores it as a new skill of the project; then stamps
// the session. The caller holds an AI task permit for the whole run.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ai/ai_text.hpp"
#include "ai/cli_status.hpp"
#include "db/database.hpp"

namespace ormelk::ai {

struct SkillExtractionOutcome {
  std::string session_id;
  // Set when the run ended before the skills; both counts are then 0.
  std::optional<std::string> error;
  std::uint64_t skills_created = 0;
  std::uint64_t skills_matched = 0;
};

// What an extraction uses of the world outside the database: locating and
// running the AI tool. Tests replace them; default_skill_tools() gives the
// real ones.
struct SkillTools {
  std::function<boost::asio::awaitable<AiCliStatus>()> check_cli;
  std::function<boost::asio::awaitable<AiText>(AiCliStatus, std::string, std::chrono::milliseconds)>
      run_cli;
};

SkillTools default_skill_tools();

// Time the AI tool has to answer a skill prompt.
inline constexpr std::chrono::seconds kSkillCliTimeout{120};

// Never fails otherwise: a failure that ends the run is `error`, failures
// of single skills are log lines (target "ormelk::ai::skill"). `force`
// skips the test whether the session needs a run, and nothing else.
boost::asio::awaitable<SkillExtractionOutcome> extract_skills(std::shared_ptr<db::Database> db,
                                                              std::string session_id, bool force,
                                                              SkillTools tools);

}  // namespace ormelk::ai
