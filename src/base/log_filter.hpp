// Log filter: a set of directives (target prefix + level) where, for each
// line, the directive with the longest matching prefix decides. Built once at
// start-up from the defaults or the DOVRA_LOG variable; immutable afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_level.hpp"

namespace ormelk::base {

// Target of the HTTP layer's request trace. It deliberately does not begin
// with "ormelk", so directives for the program's own targets do not cover it.
inline constexpr std::string_view kRequestTraceTarget = "http::trace";

// Name of the environment variable whose directives replace the defaults.
inline constexpr const char* kLogFilterVariable = "DOVRA_LOG";

struct LogDirective {
  std::string target;             // prefix; empty covers every target
  std::optional<LogLevel> level;  // least severe level passed; none = off
  bool operator==(const LogDirective&) const = default;
};

// Reads one directive: "target=level" or a bare "level". Levels are trace,
// debug, info, warn, error and off (any case). Targets are made of letters,
// digits, "_", "-", "." and ":". Anything else is refused.
std::optional<LogDirective> parse_log_directive(std::string_view piece);

// Reads a comma-separated list; empty pieces are skipped. Refuses the whole
// list when any piece is refused.
std::optional<std::vector<LogDirective>> parse_log_directives(std::string_view value);

class LogFilter {
 public:
  // No directives: nothing passes.
  LogFilter() = default;
  explicit LogFilter(std::vector<LogDirective> directives);

  // "ormelk=info" (debug when verbose) and the request trace at debug.
  static LogFilter defaults(bool verbose);

  // The filter for a value of the filter variable (nullptr when unset).
  // Unset, not UTF-8, or holding a refused directive: the defaults, without
  // any message. Empty: no directives. Otherwise exactly its directives.
  static LogFilter from_variable(const char* value, bool verbose);

  bool enabled(LogLevel level, std::string_view target) const;

  // Longest prefix first; among equal prefixes the later directive first.
  const std::vector<LogDirective>& directives() const { return directives_; }

 private:
  std::vector<LogDirective> directives_;
};

// Colour flag: off when NO_COLOR holds a non-empty UTF-8 value (nullptr when
// unset); on otherwise.
bool colour_from_no_color(const char* value);

}  // namespace ormelk::base
