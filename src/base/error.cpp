/*
 * Builds ServiceError values and renders them as text. The named factories fix the kind, the
 * causes and the code, and the private constructor composes the message once, so later readers
 * just get stored strings. format_error_report turns the message and the chain of causes into the
 * multi-line text for a failed start.
 */
#include "base/error.hpp"

#include <sqlite3.h>

#include <fmt/format.h>
#include <cstring>

namespace ormelk::base {
namespace {

// The switch has no default, so compilers can warn when a new kind lacks a template; the return
// after it covers values outside the enumeration. Only NotFound uses the third argument: "Memory"
// and "42" give "Memory not found: 42".
std::string render(ErrorKind kind, const std::string& detail, const std::string& not_found_kind) {
  switch (kind) {
    case ErrorKind::Database:
      return "Database error: " + detail;
    case ErrorKind::Io:
      return "IO error: " + detail;
    case ErrorKind::Config:
      return "Configuration error: " + detail;
    case ErrorKind::Parser:
      return "Parser error: " + detail;
    case ErrorKind::Watcher:
      return "Watcher error: " + detail;
    case ErrorKind::Api:
      return "API error: " + detail;
    case ErrorKind::Embedding:
      return "Embedding error: " + detail;
    case ErrorKind::Json:
      return "JSON error: " + detail;
    case ErrorKind::TomlParse:
      return "TOML parse error: " + detail;
    case ErrorKind::NotFound:
      return not_found_kind + " not found: " + detail;
    case ErrorKind::Validation:
      return "Validation error: " + detail;
  }
  return detail;
}

// Appends `text` with its continuation lines indented to `indent` columns.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
  // The first line gets no indentation, as the caller has already placed it: "a\nb" with indent 4
  // puts four spaces before b.
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

// render reads the members because the parameters have been moved from by then. This relies on
// kind_, detail_ and not_found_kind_ being declared before message_ in the class, since members
// are initialised in declaration order.
ServiceError::ServiceError(ErrorKind kind, std::string detail, std::vector<std::string> causes,
                           int code, std::string not_found_kind)
    : kind_(kind),
      detail_(std::move(detail)),
      not_found_kind_(std::move(not_found_kind)),
      message_(render(kind_, detail_, not_found_kind_)),
      causes_(std::move(causes)),
      code_(code) {}

ServiceError ServiceError::config(std::string text) {
  return {ErrorKind::Config, std::move(text), {}, 0};
}
ServiceError ServiceError::parser(std::string text) {
  return {ErrorKind::Parser, std::move(text), {}, 0};
}
ServiceError ServiceError::watcher(std::string text) {
  return {ErrorKind::Watcher, std::move(text), {}, 0};
}
ServiceError ServiceError::api(std::string text) {
  return {ErrorKind::Api, std::move(text), {}, 0};
}
ServiceError ServiceError::embedding(std::string text) {
  return {ErrorKind::Embedding, std::move(text), {}, 0};
}
ServiceError ServiceError::validation(std::string text) {
  return {ErrorKind::Validation, std::move(text), {}, 0};
}
ServiceError ServiceError::not_found(std::string_view kind, std::string id) {
  return {ErrorKind::NotFound, std::move(id), {}, 0, std::string(kind)};
}

ServiceError ServiceError::database(std::string message, int sqlite_code) {
  // The text is copied into the causes before it is moved into the detail. Code 13 with "insert
  // failed" gives the causes "insert failed" and "Error code 13: database or disk is full".
  std::vector<std::string> causes{message};
  if (sqlite_code >= 0) {
    const char* engine = sqlite3_errstr(sqlite_code);
    causes.push_back(
        fmt::format("Error code {}: {}", sqlite_code, engine ? engine : "unknown error"));
  }
  return {ErrorKind::Database, std::move(message), std::move(causes), sqlite_code};
}

ServiceError ServiceError::io(std::error_code ec, std::string_view context) {
  std::string text = ec.message();
  if (!context.empty()) text = fmt::format("{}: {}", context, text);
  // The text, with any context, serves as both detail and sole cause, so a report shows it twice.
  return {ErrorKind::Io, text, {text}, ec.value()};
}

ServiceError ServiceError::io_errno(int err, std::string_view context) {
  // The system category makes the error code's text the operating system's own for this errno.
  return io(std::error_code(err, std::system_category()), context);
}

ServiceError ServiceError::io_text(std::string text) {
  std::vector<std::string> causes{text};
  return {ErrorKind::Io, std::move(text), std::move(causes), 0};
}

ServiceError ServiceError::json(std::string text) {
  std::vector<std::string> causes{text};
  return {ErrorKind::Json, std::move(text), std::move(causes), 0};
}

ServiceError ServiceError::toml_parse(std::string text) {
  std::vector<std::string> causes{text};
  return {ErrorKind::TomlParse, std::move(text), std::move(causes), 0};
}

std::string format_error_report(const ServiceError& error) {
  std::string out = "Error: ";
  append_indented(out, error.message(), 0);
  const auto& causes = error.causes();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
      out += "\n    ";
      append_indented(out, causes.front(), 4);
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        // The number is right-aligned to five columns and followed by a colon and a space, seven
        // in all, which is why continuation lines are indented by 7.
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, causes[i], 7);
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace ormelk::base
