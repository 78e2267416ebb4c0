/*
 * Turns a session's messages into a prompt, runs the AI tool on it and cleans the answer, with
 * coroutines for the database reads and writes around that. generate_title and
 * generate_title_from_text share tool_status and ask_for_title and differ in where the message
 * text comes from. Failures travel as values, and a std::exception thrown by a database job is
 * caught where the job is awaited and turned into text. The tool is looked up first, so a missing
 * one costs no database read.
 */
#include "ai/titles/title.hpp"

#include <fmt/format.h>

#include <utility>

#include "ai/cli/run.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "db/ai_queries.hpp"
#include "db/blocking.hpp"
#include "parser/text.hpp"

namespace ormelk::ai {
namespace {

namespace asio = boost::asio;

// This is a format string: the first {} takes the character limit and the second the messages. A
// literal brace added to the text has to be doubled.
constexpr std::string_view kTitlePrompt =
    R"(Generate a concise title (maximum {} characters) for this AI coding session.

**Guidelines:**
- Focus on: main task + tech stack + outcome
- Be specific and descriptive
- Use active voice (e.g., "Fix React hydration in Next.js dashboard")
- Avoid generic titles like "debugging" or "code review"

**Good examples:**
- "Fix React hydration in Next.js dashboard"
- "Add PostgreSQL full-text search to API"
- "Refactor auth middleware for JWT validation"

**Bad examples:**
- "Claude Code session" (too generic)
- "Debugging" (not specific)
- "Working on code" (not descriptive)

Output ONLY the title text, nothing else.

Session conversation:
{})";

// Removes the whole run of `c` at the front, and with `at_end` the run at the back too, whether or
// not the two sides pair up.
std::string_view trim_char(std::string_view text, char c, bool at_end) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (at_end && !text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// Picks the text by the exception's real type: a ServiceError of the Database kind gives its bare
// detail, another kind its message, and other exceptions their what().
std::string db_error_text(const std::exception& e) {
  if (const auto* service = dynamic_cast<const base::ServiceError*>(&e)) {
    return service->kind() == base::ErrorKind::Database ? service->detail() : service->message();
  }
  return e.what();
}

// The tool's answer for `prompt`, cleaned, or the error that ended the run.
asio::awaitable<AiText> ask_for_title(std::shared_ptr<platform::ChildGroups> children,
                                      AiCliStatus status, std::string prompt) {
  auto run = run_ai_cli(std::move(children), std::move(status), std::move(prompt),
                        std::chrono::duration_cast<std::chrono::milliseconds>(kTitleTimeLimit));
  AiText answer = co_await std::move(run);
  if (!answer.ok()) co_return answer;
  std::string title = clean_title(answer.text);
  // An answer made up of nothing but quotes, "#" or white space cleans to nothing; it fails here
  // so that no blank title is stored.
  if (title.empty()) co_return AiText::failure("AI returned an empty title");
  co_return AiText::answer(std::move(title));
}

// The given status, or a fresh lookup; nothing when the tool is missing.
asio::awaitable<std::optional<AiCliStatus>> tool_status(
    std::optional<AiCliStatus> given, std::shared_ptr<platform::ChildGroups> children) {
  AiCliStatus status;
  if (given) {
    status = std::move(*given);
  } else {
    status = co_await check_ai_cli(std::move(children));
  }
  // A status handed in by the caller is tested like a fresh one, so a given "not installed" ends
  // the run as well.
  if (!status.installed) co_return std::nullopt;
  co_return status;
}

}  // namespace

std::string title_prompt(std::size_t max_chars, std::string_view messages) {
  // fmt::runtime puts off the check of the format string to run time, where a placeholder that
  // does not fit throws. The messages are an argument, so braces inside them are left as they are.
  return fmt::format(fmt::runtime(kTitlePrompt), max_chars, messages);
}

std::string clean_title(std::string_view answer) {
  std::string_view t = parser::trim_white_space(answer);
  // The order decides what is removed. `"'Fix login'"` loses the double quotes, then the
  // apostrophes, and gives `Fix login`, but `'"Fix login"'` keeps its double quotes, since that
  // pass has run before the apostrophes go. `## Fix login` loses its marks here and the space
  // after them in the second trim.
  t = trim_char(t, '"', true);
  t = trim_char(t, '\'', true);
  t = trim_char(t, '#', false);
  t = parser::trim_white_space(t);
  if (t.size() <= kTitleMaxLength) return std::string(t);
  std::string_view cut = base::cut_bytes(t, kTitleCutLength);
  // Going back to the last space drops the final word, even one that happened to end at the cut.
  // With that space at index 50 the result is 50 + 3 = 53 bytes; with no space the 57 bytes stay
  // and the dots bring it to 60, the limit itself.
  if (auto space = cut.rfind(' '); space != std::string_view::npos) cut = cut.substr(0, space);
  return std::string(cut) + "...";
}

asio::awaitable<AiText> load_title_messages(std::shared_ptr<db::Database> db,
                                            std::string session_id) {
  std::vector<std::string> lines;
  std::string failure;
  try {
    // The job owns the id, so it does not depend on this coroutine's parameter.
    auto job = [id = std::move(session_id)](SQLite::Database& c) {
      return db::load_title_message_lines(c, id, static_cast<std::int64_t>(kTitleMessages));
    };
    // run_db_blocking gets a plain reference; the shared_ptr parameter in this frame keeps the
    // database alive while the coroutine is suspended.
    lines = co_await db::run_db_blocking(*db, std::move(job));
  } catch (const std::exception& e) {
    failure = db_error_text(e);
  }
  if (!failure.empty()) co_return AiText::failure(std::move(failure));
  if (lines.empty()) co_return AiText::failure("No user messages found in session");
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += lines[i];
  }
  // The limit applies to the joined text, so early messages crowd out later ones: a first line of
  // 3990 bytes and the blank line leave at most 8 bytes for the second.
  co_return AiText::answer(std::string(base::cut_bytes(joined, kTitleTextLimit)));
}

asio::awaitable<std::optional<std::string>> store_ai_title(std::shared_ptr<db::Database> db,
                                                           std::string session_id,
                                                           std::string title,
                                                           std::string indexed_at) {
  try {
    auto job = [id = std::move(session_id), title = std::move(title), at = std::move(indexed_at)](
                   SQLite::Database& c) { db::store_ai_title(c, id, title, at); };
    co_await db::run_db_blocking(*db, std::move(job));
  } catch (const std::exception& e) {
    co_return db_error_text(e);
  }
  // An empty optional means the title was stored; a value is the failure's text.
  co_return std::nullopt;
}

asio::awaitable<TitleSkipReason> read_title_skip_reason(std::shared_ptr<db::Database> db,
                                                        std::string session_id) {
  std::optional<db::TitleFlags> flags;
  try {
    auto job = [id = std::move(session_id)](SQLite::Database& c) {
      return db::load_title_flags(c, id);
    };
    flags = co_await db::run_db_blocking(*db, std::move(job));
  } catch (const std::exception& e) {
    co_return TitleDbError{db_error_text(e)};
  }
  // A missing row is kept apart from a row with neither flag set: the first is NoSuchSession, the
  // second a TitleSkip without a reason, which tells the caller to go ahead.
  if (!flags) co_return NoSuchSession{};
  if (flags->ai_generated) co_return TitleSkip{"Session already has an AI-generated title"};
  if (flags->edited) co_return TitleSkip{"Session has a user-edited title"};
  co_return TitleSkip{};
}

asio::awaitable<bool> read_title_flags(std::shared_ptr<db::Database> db, std::string session_id) {
  auto read = read_title_skip_reason(std::move(db), std::move(session_id));
  TitleSkipReason reason = co_await std::move(read);
  const auto* skip = std::get_if<TitleSkip>(&reason);
  // get_if gives null for NoSuchSession and TitleDbError, so both answer false along with a
  // TitleSkip that carries a reason.
  co_return skip != nullptr && !skip->reason;
}

asio::awaitable<AiText> generate_title(std::shared_ptr<db::Database> db, std::string session_id,
                                       std::optional<AiCliStatus> cli_status,
                                       std::shared_ptr<platform::ChildGroups> children) {
  // `children` is copied here because the tool run below takes it too.
  auto locate = tool_status(std::move(cli_status), children);
  std::optional<AiCliStatus> status = co_await std::move(locate);
  if (!status) co_return AiText::failure("Claude Code CLI not installed");
  auto load = load_title_messages(std::move(db), std::move(session_id));
  AiText messages = co_await std::move(load);
  // The loader's failure is already an AiText and is passed on unchanged, before the tool is
  // started.
  if (!messages.ok()) co_return messages;
  auto ask = ask_for_title(std::move(children), std::move(*status),
                           title_prompt(kTitleMaxLength, messages.text));
  co_return co_await std::move(ask);
}

asio::awaitable<AiText> generate_title_from_text(std::string text,
                                                 std::optional<AiCliStatus> cli_status,
                                                 std::shared_ptr<platform::ChildGroups> children) {
  auto locate = tool_status(std::move(cli_status), children);
  std::optional<AiCliStatus> status = co_await std::move(locate);
  if (!status) co_return AiText::failure("Claude Code CLI not installed");
  // The text goes into the prompt at the length the caller gave it; the 4000-byte cut is made in
  // load_title_messages, which this path does not use.
  auto ask =
      ask_for_title(std::move(children), std::move(*status), title_prompt(kTitleMaxLength, text));
  co_return co_await std::move(ask);
}

}  // namespace ormelk::ai
