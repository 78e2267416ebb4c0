// The project of a context request, found by folder path, with the answers
// the context routes give when there is none.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "db/connection.hpp"
#include "db/project_lookup.hpp"

namespace ormelk::context {

// An answer ready to be sent: a status and the text of its ErrorBody.
struct ErrorAnswer {
  int status = 500;
  std::string message;

  friend bool operator==(const ErrorAnswer&, const ErrorAnswer&) = default;
};

// find_project_by_path on `connection` (locked here): the project, or 404
// "No project found for path: {}" with the path exactly as received, or 500
// "Database error: {}" with the look-up's failure text. Logs nothing.
std::variant<db::ProjectMatch, ErrorAnswer> resolve_project_for_request(
    db::SharedConnection& connection, std::string_view path);
// The same on a connection the caller holds.
std::variant<db::ProjectMatch, ErrorAnswer> resolve_project_for_request(
    SQLite::Database& connection, std::string_view path);

}  // namespace ormelk::context
