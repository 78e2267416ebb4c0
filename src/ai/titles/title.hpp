// Session titles written by the AI tool: the prompt, the cleaning of the
// answer, the database reads and writes, and the two forms of generation.
//
// Nothing here takes a permit, sends an event or logs: the title jobs do.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ai/cli/ai_text.hpp"
#include "ai/cli/status.hpp"

namespace ormelk::db {
struct Database;
}

namespace ormelk::ai {

inline constexpr std::size_t kTitleMaxLength = 60;    // bytes; also the prompt's number
inline constexpr std::size_t kTitleCutLength = 57;    // kept of a longer answer before "..."
inline constexpr std::size_t kTitleMessages = 10;     // user messages fed to the prompt
inline constexpr std::size_t kTitleTextLimit = 4000;  // bytes of the joined message text
inline constexpr std::chrono::seconds kTitleTimeLimit{60};

// The title prompt with `max_chars` and the message text filled in.
std::string title_prompt(std::size_t max_chars, std::string_view messages);

// The answer trimmed of white space, then of double quotes, then of
// apostrophes at both ends, of leading "#", and of white space again; cut to
// 57 bytes (back to before the last space within them, if any) plus "..."
// when longer than 60 bytes.
std::string clean_title(std::string_view answer);

// The session's first user messages as "user: {preview}" lines joined with
// blank lines and cut to 4000 bytes; "No user messages found in session"
// when it has none, or the database's text.
boost::asio::awaitable<AiText> load_title_messages(std::shared_ptr<db::Database> db,
                                                   std::string session_id);

// Stores the title (title_ai_generated = 1, indexed_at); the database's
// text on failure.
boost::asio::awaitable<std::optional<std::string>> store_ai_title(std::shared_ptr<db::Database> db,
                                                                  std::string session_id,
                                                                  std::string title,
                                                                  std::string indexed_at);

// Why the title route leaves a session alone.
struct TitleSkip {
  std::optional<std::string> reason;  // none: the session is to be given a title
};
struct NoSuchSession {};
struct TitleDbError {
  std::string text;
};
using TitleSkipReason = std::variant<TitleSkip, NoSuchSession, TitleDbError>;

// "Session already has an AI-generated title" before "Session has a
// user-edited title".
boost::asio::awaitable<TitleSkipReason> read_title_skip_reason(std::shared_ptr<db::Database> db,
                                                               std::string session_id);

// True when neither flag is set; false also for a missing session or a
// database failure.
boost::asio::awaitable<bool> read_title_flags(std::shared_ptr<db::Database> db,
                                              std::string session_id);

// Locates the tool (unless given), loads the session's messages, runs the
// tool for up to 60 seconds and cleans the answer. Errors: "Claude Code CLI
// not installed", the message loader's, the runner's, and "AI returned an
// empty title" for an answer that cleans to nothing.
// The tool's runs are registered in `children`.
boost::asio::awaitable<AiText> generate_title(std::shared_ptr<db::Database> db,
                                              std::string session_id,
                                              std::optional<AiCliStatus> cli_status,
                                              std::shared_ptr<platform::ChildGroups> children);

// The same from a message text the caller read.
boost::asio::awaitable<AiText> generate_title_from_text(
    std::string text, std::optional<AiCliStatus> cli_status,
    std::shared_ptr<platform::ChildGroups> children);

}  // namespace ormelk::ai
