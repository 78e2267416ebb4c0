/*
 * Checks how a filter string becomes directives and how those directives decide whether a line is
 * logged. Single pieces are parsed first, then comma-separated lists, then whole filters built
 * from a variable's value and the verbose flag. The filter cases share a few constant probes, each
 * a level with a target, and ask the finished filter about them. A last group checks when colour
 * stays on.
 */
#include "base/log_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using ormelk::base::colour_from_no_color;
using ormelk::base::kRequestTraceTarget;
using ormelk::base::LogDirective;
using ormelk::base::LogFilter;
using ormelk::base::LogLevel;
using ormelk::base::parse_log_directive;
using ormelk::base::parse_log_directives;

// Level names match in any letter case, but spaces, brackets, a second equals sign or an empty
// side refuse the piece. A piece without an equals sign must be a level or off, so a lone "ormelk"
// is refused.
TEST(LogDirective, Parse) {
  struct Case {
    std::string piece;
    // There are two layers of optional: an empty outer one means the piece was refused, while a
    // directive whose level is empty means off.
    std::optional<LogDirective> expected;
  };
  const Case cases[] = {
      {"ormelk=debug", LogDirective{"ormelk", LogLevel::Debug}},
      {"ormelk::watcher=TRACE", LogDirective{"ormelk::watcher", LogLevel::Trace}},
      {"http::trace=warn", LogDirective{"http::trace", LogLevel::Warn}},
      {"my-lib.x_1=Error", LogDirective{"my-lib.x_1", LogLevel::Error}},
      {"info", LogDirective{"", LogLevel::Info}},
      {"off", LogDirective{"", std::nullopt}},
      {"ormelk=off", LogDirective{"ormelk", std::nullopt}},
      {"ormelk", std::nullopt},
      {"ormelk=", std::nullopt},
      {"=debug", std::nullopt},
      {"ormelk=verbose", std::nullopt},
      {"ormelk=debug=x", std::nullopt},
      {"ormelk =debug", std::nullopt},
      {"ormelk= debug", std::nullopt},
      {"ormelk[span]=debug", std::nullopt},
      {"warning", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    EXPECT_EQ(parse_log_directive(c.piece), c.expected);
  }
}

TEST(LogDirective, ParseListSkipsEmptyPiecesAndRefusesAnyBadOne) {
  using List = std::vector<LogDirective>;
  EXPECT_EQ(parse_log_directives("ormelk=debug,,"), (List{{"ormelk", LogLevel::Debug}}));
  EXPECT_EQ(parse_log_directives(",warn,ormelk=trace"),
            (List{{"", LogLevel::Warn}, {"ormelk", LogLevel::Trace}}));
  // Only commas give a present but empty list, which is not a refusal. The filter built from it
  // drops lines instead of falling back to the defaults.
  EXPECT_EQ(parse_log_directives(",,"), List{});
  EXPECT_FALSE(parse_log_directives("ormelk=debug,bogus=loud").has_value());
}

// Lines used across the filter cases.
struct Probe {
  LogLevel level;
  std::string target;
};
const Probe kProgramTrace{LogLevel::Trace, "ormelk::watcher"};
const Probe kProgramDebug{LogLevel::Debug, "ormelk::api"};
const Probe kProgramInfo{LogLevel::Info, "ormelk"};
const Probe kHttpDebug{LogLevel::Debug, std::string(kRequestTraceTarget)};
const Probe kHttpTrace{LogLevel::Trace, std::string(kRequestTraceTarget)};
// No default directive has a prefix matching this target, so it shows what happens to lines that
// nothing selects: even an error is dropped.
const Probe kLibraryError{LogLevel::Error, "somelib::pool"};

TEST(LogFilter, FromVariable) {
  struct Case {
    const char* name;
    // Unset and empty differ: nullptr selects the defaults, while "" is a valid list with no
    // directives.
    const char* value;  // nullptr: unset
    bool verbose;
    std::vector<Probe> pass;
    std::vector<Probe> drop;
  };
  // The longest matching prefix decides alone, whatever its level. With
  // "ormelk=error,ormelk::watcher=trace", a trace line from ormelk::watcher matches both and
  // passes by the longer one, while a debug line from ormelk::api matches only the first and is
  // dropped. Verbose raises the program's default from info to debug, but adds nothing to a valid
  // variable.
  const Case cases[] = {
      {"defaults",
       nullptr,
       false,
       {kProgramInfo, kHttpDebug},
       {kProgramDebug, kProgramTrace, kHttpTrace, kLibraryError}},
      {"defaults verbose",
       nullptr,
       true,
       {kProgramInfo, kProgramDebug, kHttpDebug},
       {kProgramTrace, kLibraryError}},
      {"ormelk=trace",
       "ormelk=trace",
       false,
       {kProgramTrace, kProgramDebug, kProgramInfo},
       {kHttpDebug, kLibraryError}},
      {"ormelk=trace verbose", "ormelk=trace", true, {kProgramTrace}, {kHttpDebug}},
      {"one invalid piece",
       "ormelk=trace,http::trace=nope",
       false,
       {kProgramInfo, kHttpDebug},
       {kProgramDebug, kProgramTrace}},
      {"empty", "", false, {}, {kProgramInfo, kHttpDebug, kLibraryError}},
      {"empty verbose", "", true, {}, {kProgramInfo}},
      {"trailing commas", "ormelk=debug,,", false, {kProgramDebug}, {kProgramTrace, kHttpDebug}},
      {"only commas", ",,", false, {}, {kProgramInfo}},
      {"bare level", "warn", false, {kLibraryError}, {kProgramInfo}},
      {"longest prefix wins",
       "ormelk=error,ormelk::watcher=trace",
       false,
       {kProgramTrace},
       {kProgramDebug, kProgramInfo}},
      {"longest prefix wins over catch-all",
       "trace,ormelk=off",
       false,
       {kHttpTrace, kLibraryError},
       {kProgramInfo}},
      {"not UTF-8", "ormelk=trace\xff", false, {kProgramInfo, kHttpDebug}, {kProgramDebug}},
      {"same prefix twice: later wins",
       "ormelk=error,ormelk=debug",
       false,
       {kProgramDebug},
       {kProgramTrace}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogFilter filter = LogFilter::from_variable(c.value, c.verbose);
    for (const auto& p : c.pass) EXPECT_TRUE(filter.enabled(p.level, p.target)) << p.target;
    for (const auto& p : c.drop) EXPECT_FALSE(filter.enabled(p.level, p.target)) << p.target;
  }
}

TEST(LogFilter, InvalidVariableGivesExactlyTheDefaults) {
  // The good piece before the bad one must leave no trace, and the fallback must still honour the
  // verbose flag.
  EXPECT_EQ(LogFilter::from_variable("ormelk=trace,bad", true).directives(),
            LogFilter::defaults(true).directives());
  // Vectors compare element by element, so this fixes the order of the directives as well as their
  // content.
  EXPECT_EQ(
      LogFilter::defaults(false).directives(),
      (std::vector<LogDirective>{{"http::trace", LogLevel::Debug}, {"ormelk", LogLevel::Info}}));
}

TEST(LogFilter, RequestTraceTargetIsOutsideTheProgramTargets) {
  // Directives match by prefix. If this target began with ormelk, "ormelk=trace" would let request
  // lines through too, against the cases above.
  EXPECT_FALSE(std::string_view(kRequestTraceTarget).starts_with("ormelk"));
}

// The value's meaning is not read: "0" turns colour off just as "1" does. Empty counts as unset.
TEST(LogColour, NoColorRule) {
  EXPECT_TRUE(colour_from_no_color(nullptr));
  EXPECT_TRUE(colour_from_no_color(""));
  EXPECT_FALSE(colour_from_no_color("1"));
  EXPECT_FALSE(colour_from_no_color("0"));
  EXPECT_TRUE(colour_from_no_color("\xff"));  // unreadable as text
}

}  // namespace
