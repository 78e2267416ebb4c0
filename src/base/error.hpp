// ServiceError: the service's one error type.
//
// Convention, for the query layer and all new code: an operation that can
// fail throws ServiceError (with the kind that names the cause); its value is
// its plain return type, and "not found" or "skipped" is part of that value
// (std::optional, bool), never an error. A function that cannot fail says so
// (noexcept, or "never throws" in its comment). Callers that must not
// propagate catch at their edge: a route turns the error into its answer, a
// file-event task into a log line and an event. No outcome structs with
// error texts, no std::optional<std::string> error returns.
//
// A ServiceError is a kind plus the payload text the raising code composed;
// message() renders the kind's template ("IO error: {}", ...). The wrapping
// kinds (Database, Io, Json, TomlParse) also carry the wrapped library error's
// chain of causes, outermost first, which the start-up failure report prints.
// Values are self-contained and may move between threads.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ormelk::base {

enum class ErrorKind {
  Database,
  Io,
  Config,
  Parser,
  Watcher,
  Api,
  Embedding,
  Json,
  TomlParse,
  NotFound,
  Validation,
};

class ServiceError : public std::exception {
 public:
  // Text kinds: Config, Parser, Watcher, Api, Embedding, Validation.
  static ServiceError config(std::string text);
  static ServiceError parser(std::string text);
  static ServiceError watcher(std::string text);
  static ServiceError api(std::string text);
  static ServiceError embedding(std::string text);
  static ServiceError validation(std::string text);
  // NotFound: "{kind} not found: {id}".
  static ServiceError not_found(std::string_view kind, std::string id);

  // Database: `message` is the SQLite wrapper's text (usually sqlite3_errmsg);
  // the engine's result code becomes the second cause. A negative code means
  // the wrapper failed without an engine error: then the only cause is
  // `message`.
  static ServiceError database(std::string message, int sqlite_code);
  // Io: from an operating-system error code. `context` is prepended to the
  // system's text when given ("open /x: No such file or directory").
  static ServiceError io(std::error_code ec, std::string_view context = {});
  static ServiceError io_errno(int err, std::string_view context = {});
  // Io with a ready-made text (the wrapped error has no cause of its own).
  static ServiceError io_text(std::string text);
  static ServiceError json(std::string text);
  static ServiceError toml_parse(std::string text);

  ErrorKind kind() const noexcept { return kind_; }
  // The payload as the raising code gave it (the {} of the template; for
  // NotFound the identifier).
  const std::string& detail() const noexcept { return detail_; }
  // NotFound: the kind of the missing item ("Memory"); empty for other kinds.
  const std::string& not_found_kind() const noexcept { return not_found_kind_; }
  // The rendered message text, e.g. "Configuration error: bad".
  const std::string& message() const noexcept { return message_; }
  // Chain of causes, outermost first. Empty for the text kinds.
  const std::vector<std::string>& causes() const noexcept { return causes_; }
  // SQLite result code for Database errors, errno for Io errors, else 0.
  int code() const noexcept { return code_; }

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  ServiceError(ErrorKind kind, std::string detail, std::vector<std::string> causes, int code,
               std::string not_found_kind = {});

  ErrorKind kind_;
  std::string detail_;
  std::string not_found_kind_;
  std::string message_;
  std::vector<std::string> causes_;
  int code_ = 0;
};

// The message text every user, client and log line sees.
inline const std::string& format_error(const ServiceError& error) { return error.message(); }

// The text a failure is answered or reported with where the database's own
// words are wanted (route answers, ingestion errors): a Database error's
// detail() (SQLite's message, or the failed step with it), every other
// kind's message().
inline const std::string& failure_text(const ServiceError& error) {
  return error.kind() == ErrorKind::Database ? error.detail() : error.message();
}

// Renders the start-up failure report: "Error: <message>", then for errors
// with causes a blank line, "Caused by:" and the chain (one cause indented by
// four spaces; several numbered "    0: "), then one line end.
std::string format_error_report(const ServiceError& error);

}  // namespace ormelk::base
