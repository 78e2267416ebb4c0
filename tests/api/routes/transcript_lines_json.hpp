// The transcript lines body of a file's text built as a JSON value and
// printed like every other body: what the route must answer byte for byte.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>

namespace ormelk::api::routes_test {

inline std::string transcript_lines_json(const std::string& text) {
  using nlohmann::json;
  json lines = json::array();
  std::int64_t at = 0;
  std::int64_t number = 1;
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = std::min(text.find('\n', begin), text.size());
    const bool crlf = end < text.size() && end > begin && text[end - 1] == '\r';
    json line = json::object();
    line["byte_length"] = static_cast<std::int64_t>(end - begin) + 1;
    line["byte_offset"] = at;
    line["content"] = text.substr(begin, (crlf ? end - 1 : end) - begin);
    line["line_number"] = number++;
    at += static_cast<std::int64_t>(end - begin) + 1;
    lines.push_back(std::move(line));
    begin = end + 1;
  }
  json value = json::object();
  value["file_size"] = text.size();
  value["lines"] = std::move(lines);
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace ormelk::api::routes_test
