/*
 * Pins the text of service errors and of the report printed for them. Factory functions build an
 * error of one kind, message() puts the prefix of that kind before the detail, and causes() lists
 * what lies behind it. format_error_report joins the two, and its layout depends on how many
 * causes there are: no block for none, a plain block for one and a numbered list for more.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

using ormelk::base::format_error_report;
using ormelk::base::ServiceError;

TEST(ServiceError, MessageTemplates) {
  struct Case {
    ServiceError error;
    std::string text;
  };
  // An empty detail still keeps the prefix with its colon and space. The not_found form differs
  // from the rest: the kind comes first and the identifier last, as in "Memory not found: 42".
  const Case cases[] = {
      {ServiceError::config(""), "Configuration error: "},
      {ServiceError::config("x"), "Configuration error: x"},
      {ServiceError::parser("p"), "Parser error: p"},
      {ServiceError::watcher("w"), "Watcher error: w"},
      {ServiceError::api("a"), "API error: a"},
      {ServiceError::embedding("e"), "Embedding error: e"},
      {ServiceError::validation("v"), "Validation error: v"},
      {ServiceError::not_found("Memory", "42"), "Memory not found: 42"},
      {ServiceError::json("j"), "JSON error: j"},
      {ServiceError::toml_parse("t"), "TOML parse error: t"},
      {ServiceError::io_text("i"), "IO error: i"},
      {ServiceError::database("no such table: x", SQLITE_ERROR),
       "Database error: no such table: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(ServiceError, ReportWithoutCause) {
  EXPECT_EQ(format_error_report(ServiceError::config("bad")), "Error: Configuration error: bad\n");
}

TEST(ServiceError, ReportWithOneMultiLineCause) {
  // A single cause has no number. Each of its lines is indented by four spaces, while the message
  // above keeps its line break without any indent.
  EXPECT_EQ(
      format_error_report(ServiceError::toml_parse("line one\nline two")),
      "Error: TOML parse error: line one\nline two\n\nCaused by:\n    line one\n    line two\n");
}

TEST(ServiceError, ReportWithNumberedCauses) {
  auto report = format_error_report(ServiceError::database("disk I/O error", SQLITE_IOERR));
  // A database error has two causes, the message and then the engine code, so both are numbered
  // from 0. The 10 is the value of SQLITE_IOERR.
  EXPECT_EQ(report,
            "Error: Database error: disk I/O error\n\nCaused by:\n    0: disk I/O error\n"
            "    1: Error code 10: disk I/O error\n");
}

TEST(ServiceError, IoFromErrno) {
  auto e = ServiceError::io_errno(ENOENT);
  EXPECT_EQ(e.message(), "IO error: No such file or directory");
  ASSERT_EQ(e.causes().size(), 1u);
  // The code stays the errno value that was passed in, so callers can test for it without reading
  // the text.
  EXPECT_EQ(e.code(), ENOENT);
}

TEST(ServiceError, NotFoundKeepsKindAndIdentifier) {
  const auto e = ServiceError::not_found("Memory", "42");
  EXPECT_EQ(e.kind(), ormelk::base::ErrorKind::NotFound);
  // Kind and identifier are kept apart as well as joined in the message, so callers need not take
  // the text to pieces.
  EXPECT_EQ(e.not_found_kind(), "Memory");
  EXPECT_EQ(e.detail(), "42");
  EXPECT_EQ(ormelk::base::format_error(e), "Memory not found: 42");
  EXPECT_TRUE(e.causes().empty());
}

TEST(ServiceError, ChainsOfCauses) {
  struct Case {
    ServiceError error;
    std::size_t causes;
  };
  // Kinds made from a plain text have no cause. Those that wrap an IO, JSON or TOML failure have
  // one, and a database error with an engine code has two.
  const Case cases[] = {
      {ServiceError::config("x"), 0},
      {ServiceError::parser("x"), 0},
      {ServiceError::watcher("x"), 0},
      {ServiceError::api("x"), 0},
      {ServiceError::embedding("x"), 0},
      {ServiceError::validation("x"), 0},
      {ServiceError::not_found("Session", "s"), 0},
      {ServiceError::io_errno(EACCES, "open /x"), 1},
      {ServiceError::io_text("x"), 1},
      {ServiceError::json("x"), 1},
      {ServiceError::toml_parse("x"), 1},
      {ServiceError::database("locked", SQLITE_BUSY), 2},
      // A wrapper failure without an engine code has no engine cause behind it.
      {ServiceError::database("no row", -1), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.causes().size(), c.causes) << c.error.message();
    // The heading may appear only when there is a cause to list.
    const bool has_block =
        format_error_report(c.error).find("\n\nCaused by:\n") != std::string::npos;
    EXPECT_EQ(has_block, c.causes > 0) << c.error.message();
  }
}

TEST(ServiceError, IoWithContext) {
  // The context goes before the system text, and the cause repeats the combined text, so "open /x"
  // shows up in both places.
  auto e = ServiceError::io(std::make_error_code(std::errc::permission_denied), "open /x");
  EXPECT_EQ(e.message(), "IO error: open /x: Permission denied");
  EXPECT_EQ(format_error_report(e),
            "Error: IO error: open /x: Permission denied\n\nCaused by:\n    open /x: Permission "
            "denied\n");
}
