/*
 * Turns directive text into an ordered list and answers whether a line of a given level and target
 * passes. Text flows from `from_variable` through the two parse functions into the constructor,
 * whose ordering lets `enabled` stop at the first prefix that matches. One refused piece discards
 * the whole list, and `from_variable` then falls back to the defaults.
 */
#include "base/log_filter.hpp"

#include <algorithm>
#include <cstring>

#include "base/text.hpp"

namespace ormelk::base {
namespace {

// A level word, or nullopt inside the optional for "off".
std::optional<std::optional<LogLevel>> parse_level(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "trace") return std::optional<LogLevel>(LogLevel::Trace);
  if (lower == "debug") return std::optional<LogLevel>(LogLevel::Debug);
  if (lower == "info") return std::optional<LogLevel>(LogLevel::Info);
  if (lower == "warn") return std::optional<LogLevel>(LogLevel::Warn);
  if (lower == "error") return std::optional<LogLevel>(LogLevel::Error);
  // `std::in_place` fills the outer optional and leaves the inner one empty, meaning "off"; a
  // plain `std::nullopt` here would mean a refused word.
  if (lower == "off") return std::optional<std::optional<LogLevel>>(std::in_place);
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':';
  });
}

}  // namespace

std::optional<LogDirective> parse_log_directive(std::string_view piece) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    auto level = parse_level(piece);
    if (!level) return std::nullopt;
    // Every target starts with the empty prefix, and its length 0 sorts it last, so a bare level
    // decides only for targets no other directive covers.
    return LogDirective{"", *level};
  }
  const auto target = piece.substr(0, eq);
  // The split is at the first '=', so "a=b=info" leaves "b=info" as the level word and is refused.
  auto level = parse_level(piece.substr(eq + 1));
  if (!level || !valid_target(target)) return std::nullopt;
  return LogDirective{std::string(target), *level};
}

std::optional<std::vector<LogDirective>> parse_log_directives(std::string_view value) {
  std::vector<LogDirective> out;
  while (true) {
    const auto comma = value.find(',');
    // Without a comma the count is `npos`, which takes the whole rest as the last piece.
    const auto piece = value.substr(0, comma);
    if (!piece.empty()) {
      auto directive = parse_log_directive(piece);
      if (!directive) return std::nullopt;
      out.push_back(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

LogFilter::LogFilter(std::vector<LogDirective> directives) : directives_(std::move(directives)) {
  // Reverse first so that, after the stable sort, a later directive with the
  // same prefix wins over an earlier one.
  std::reverse(directives_.begin(), directives_.end());
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const auto& a, const auto& b) { return a.target.size() > b.target.size(); });
}

LogFilter LogFilter::defaults(bool verbose) {
  return LogFilter({
      {"ormelk", verbose ? LogLevel::Debug : LogLevel::Info},
      {std::string(kRequestTraceTarget), LogLevel::Debug},
  });
}

LogFilter LogFilter::from_variable(const char* value, bool verbose) {
  if (value == nullptr) return defaults(verbose);
  const std::string_view text(value);
  if (!is_valid_utf8(text)) return defaults(verbose);
  if (text.empty()) return LogFilter();
  auto directives = parse_log_directives(text);
  if (!directives) return defaults(verbose);
  // A value of commas alone parses to an empty list, and such a filter passes nothing.
  return LogFilter(std::move(*directives));
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  for (const auto& d : directives_) {
    // The first match is final even when it rejects: with "ormelk=info,ormelk::db=off", an error
    // for "ormelk::db" is dropped. The comparison is by characters, not by module, so "ormelk"
    // also covers "ormelkx".
    if (target.starts_with(d.target)) return d.level && level >= *d.level;
  }
  return false;
}

bool colour_from_no_color(const char* value) {
  if (value == nullptr || *value == '\0') return true;
  return !is_valid_utf8(value);
}

}  // namespace ormelk::base
