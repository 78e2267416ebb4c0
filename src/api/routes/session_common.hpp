// Small pieces shared by the session route files.
#pragma once

#include <SQLiteCpp/Database.h>

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "api/http/http_message.hpp"
#include "api/routes/request_readers.hpp"
#include "base/error.hpp"
#include "ephemeral/records.hpp"

namespace ormelk::api::session_detail {

inline constexpr std::string_view kSessionNotFound = "Session not found";
inline constexpr std::string_view kNotInEphemeral = "Not available in ephemeral mode";
inline constexpr std::string_view kNoStorage = "No storage configured";

// 500 with the failure's own text: SQLite's message for database errors.
HttpResponse failure_response(const base::ServiceError& error);
HttpResponse failure_response(const std::exception& error);

// The text of a path parameter; a value that is not valid UTF-8 is refused
// with 400 "Invalid URL: ..." like any other undecodable segment.
ReadResult<std::string> read_path_utf8(const PathParams& params, std::string_view name);

// Wraps a database job so that its failure comes back as the 500 answer
// instead of an exception: job(connection) -> T becomes -> variant<T, answer>.
template <class F>
auto catching(F job) {
  using T = std::invoke_result_t<F&, SQLite::Database&>;
  return [job = std::move(job)](
             SQLite::Database& connection) mutable -> std::variant<T, HttpResponse> {
    try {
      return job(connection);
    } catch (const std::exception& error) {
      return failure_response(error);
    }
  };
}

// The nine-member in-memory form of a session.
nlohmann::json ephemeral_session_json(const ephemeral::EphemeralSession& session);

}  // namespace ormelk::api::session_detail
