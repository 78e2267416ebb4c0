/*
 * Turns failures into the answers that routes send. Exceptions caught by catching() and answered()
 * enter through the std::exception overload, which passes service errors on to the other one;
 * read_path_utf8() adds an encoding check on top of read_path_text().
 */
#include "api/routes/session_common.hpp"

#include "base/text.hpp"
#include "db/search_limit.hpp"

namespace ormelk::api::session_detail {

HttpResponse failure_response(const base::ServiceError& error) {
  if (db::is_search_stop(error)) return error_response(503, base::failure_text(error));
  return error_response(500, base::failure_text(error));
}

HttpResponse failure_response(const std::exception& error) {
  // The callers catch by std::exception, so the dynamic type is tested here; without it a stopped
  // search would answer 500 instead of 503.
  if (const auto* service = dynamic_cast<const base::ServiceError*>(&error)) {
    return failure_response(*service);
  }
  return error_response(500, error.what());
}

ReadResult<std::string> read_path_utf8(const PathParams& params, std::string_view name) {
  auto value = read_path_text(params, name);
  // A refusal leaves `text` null and is returned unchanged below.
  if (auto* text = std::get_if<std::string>(&value); text && !base::is_valid_utf8(*text)) {
    return text_response(400, "Invalid URL: Cannot parse `" + base::to_utf8_lossy(*text) +
                                  "` to a `String`: invalid utf-8");
  }
  return value;
}

}  // namespace ormelk::api::session_detail
