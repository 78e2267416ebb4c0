/*
 * Reads and edits message headers, splits the request target and builds responses. Header lookup
 * and set_header both compare names through iequals and stop at the first match in list order.
 * JSON values and error texts are serialized first and then pass through json_text_response, which
 * sets status, body and content type together. Views returned by path, query and header point into
 * the request's or response's own strings, so they must not outlive or survive changes to them.
 */
#include "api/http/http_message.hpp"

#include <nlohmann/json.hpp>

namespace ormelk::api {

// Folds only A-Z, whatever the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {
// A header present with an empty value yields an empty view, not nullopt.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}
}  // namespace

std::string_view HttpRequest::path() const {
  std::string_view t = target;
  // Without a '?', find gives npos and substr keeps the whole target.
  return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  // Splits at the first '?' only: "/a?x=1?y" gives "x=1?y". "/a?" and "/a" both give an empty
  // view.
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

// A signal already present wins, so the watch is started only without one; the result can be null.
std::shared_ptr<const runtime::StopSignal> HttpRequest::watch_client() const {
  if (client_gone) return client_gone;
  if (client_watch) return client_watch->start();
  return nullptr;
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

// Replaces the first match, keeping its name's spelling and any later duplicates.
void HttpResponse::set_header(std::string name, std::string value) {
  for (auto& [key, v] : headers) {
    if (iequals(key, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// Appends without looking for the name, so a field can repeat.
void HttpResponse::add_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

namespace {
template <class Json>
HttpResponse json_body(unsigned status, const Json& value) {
  // Invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return json_text_response(status, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}
}  // namespace

HttpResponse json_text_response(unsigned status, std::string json) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(json);
  response.set_header("content-type", std::string(kJsonType));
  return response;
}

HttpResponse json_response(unsigned status, const nlohmann::json& value) {
  return json_body(status, value);
}

HttpResponse json_response(unsigned status, const nlohmann::ordered_json& value) {
  return json_body(status, value);
}

HttpResponse error_response(unsigned status, std::string_view text) {
  nlohmann::json body = nlohmann::json::object();
  // Serializing escapes quotes and control characters in the text.
  body["error"] = std::string(text);
  return json_response(status, body);
}

HttpResponse text_response(unsigned status, std::string text) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(text);
  response.set_header("content-type", std::string(kTextType));
  return response;
}

HttpResponse empty_response(unsigned status) {
  HttpResponse response;
  response.status = status;
  return response;
}

}  // namespace ormelk::api
