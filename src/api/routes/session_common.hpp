// Small pieces shared by the session and project route files.
#pragma once

#include <SQLiteCpp/Database.h>

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "api/http/http_message.hpp"
#include "api/routes/request_readers.hpp"
#include "base/error.hpp"
#include "db/connection.hpp"

namespace ormelk::api::session_detail {

inline constexpr std::string_view kSessionNotFound = "Session not found";
inline constexpr std::string_view kNotInEphemeral = "Not available in ephemeral mode";

// 500 with the failure's own text: SQLite's message for database errors;
// 503 for a search stopped by its limits (db::is_search_stop).
HttpResponse failure_response(const base::ServiceError& error);
HttpResponse failure_response(const std::exception& error);

// The text of a path parameter; a value that is not valid UTF-8 is refused
// with 400 "Invalid URL: ..." like any other undecodable segment.
ReadResult<std::string> read_path_utf8(const PathParams& params, std::string_view name);

// Wraps a database job so that its failure comes back as the 500 answer
// instead of an exception: job(connection) -> T becomes -> variant<T, answer>.
template <class F>
auto catching(F job) {
  using T = std::invoke_result_t<F&, db::Connection&>;
  return
      [job = std::move(job)](db::Connection& connection) mutable -> std::variant<T, HttpResponse> {
        try {
          return job(connection);
        } catch (const std::exception& error) {
          return failure_response(error);
        }
      };
}

// Awaits a store operation so that its failure comes back as the 500 answer
// instead of an exception.
template <class T>
boost::asio::awaitable<std::variant<T, HttpResponse>> answered(boost::asio::awaitable<T> task) {
  std::optional<HttpResponse> failure;
  try {
    T value = co_await std::move(task);
    co_return std::variant<T, HttpResponse>(std::in_place_index<0>, std::move(value));
  } catch (const std::exception& error) {
    failure = failure_response(error);
  }
  co_return std::variant<T, HttpResponse>(std::in_place_index<1>, std::move(*failure));
}

}  // namespace ormelk::api::session_detail
