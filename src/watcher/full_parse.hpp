// The full parse of one transcript: read the whole file, parse it with the
// parser of its watch folder, store the session and announce it. A
// transcript above the whole-parse limit is read, parsed and stored piece by
// piece instead (database store only), with the same rows, events and log
// lines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/events.hpp"
#include "model/records.hpp"
#include "store/store.hpp"
#include "watcher/piece_limits.hpp"

namespace ormelk::watcher {

// The session's ai_tool for a parser name: "Claude Code" for either name of
// the Claude Code parser.
std::string ai_tool_label(std::string_view parser_name);

// A parse of some transcript text: the parsed session and how many bytes of
// the text it accounts for (through the last line feed, plus an unterminated
// last line only when it gave a message).
struct TextParse {
  model::ParsedSession parsed;
  std::uint64_t parsed_size = 0;
};

// Splits and parses `text` with the named parser; none for an unknown name.
// A line that is not valid UTF-8 is read with U+FFFD in place of its bad
// bytes; with a `file`, each such line is logged (WARN) with its position,
// `base` being the position of the text in the file.
std::optional<TextParse> parse_text(std::string_view parser_name, std::string_view text,
                                    const std::filesystem::path& file = {}, std::uint64_t base = 0);

// The WARN line of a transcript line that is not valid UTF-8 at `offset`.
void warn_invalid_line(const std::filesystem::path& file, std::uint64_t offset);

// What a parse and store came to.
struct StoreOutcome {
  // The session's message count, exactly when it was stored.
  std::optional<std::uint64_t> count;
  // The store failed for a cause that may pass (store_failure_may_pass): the
  // same work may succeed later without the file changing.
  bool failed_for_now = false;
  // The store refused the transcript: its session id is stored from this
  // other transcript, which still exists.
  std::optional<std::string> held_by = std::nullopt;
};

// Reads, parses and stores the transcript at `path`; sends SessionParsed
// when stored and WatcherError on read or store failures. Never throws; a
// refusal for a session held by another transcript is only returned
// (held_by), for the caller to tell. A
// transcript skipped for having no project is not read at all when it goes
// in pieces. The file is opened once: the bytes, the stored size and the
// file's mark all come from that descriptor. `after_read`, when given, is
// called between the read and parse of a whole transcript and its store (a
// seam for tests that change the file there).
boost::asio::awaitable<StoreOutcome> parse_and_store_file(
    std::filesystem::path path, std::string file_path, std::string session_id,
    std::string parser_name, store::SharedSessionStore store, model::AppEventSender app_events,
    PieceLimits limits = {}, std::function<void()> after_read = {});

}  // namespace ormelk::watcher
