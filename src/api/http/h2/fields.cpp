/*
 * Request fields are folded into an HttpRequest one call at a time, with host settled whichever
 * order its two sources come in; an answer is converted in one pass that moves its header values
 * out.
 */
#include "api/http/h2/fields.hpp"

#include <algorithm>

#include "api/http/body_stream.hpp"

namespace ormelk::api {

namespace {

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade" || name == "te";
}

bool has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

void add_request_field(HttpRequest& request, std::string_view name, std::string value) {
  if (name == ":method") {
    request.method = std::move(value);
  } else if (name == ":path") {
    request.target = std::move(value);
  } else if (name == ":authority") {
    // A host field that came earlier stays; otherwise this one goes in first.
    if (!request.header("host")) request.headers.emplace(request.headers.begin(), "host", value);
  } else if (name == "host") {
    auto it = std::find_if(request.headers.begin(), request.headers.end(),
                           [](const auto& field) { return field.first == "host"; });
    // Overwrites the entry that :authority or an earlier host made: :authority a, then host b,
    // leaves just b.
    if (it != request.headers.end()) {
      it->second = std::move(value);
    } else {
      request.headers.emplace_back("host", std::move(value));
    }
  } else if (!name.empty() && name.front() != ':') {
    request.headers.emplace_back(std::string(name), std::move(value));
  }
}

HeaderList answer_fields(HttpResponse& response) {
  HeaderList fields;
  fields.emplace_back(":status", std::to_string(response.status));
  bool has_length = false;
  for (auto& [name, value] : response.headers) {
    std::string key = lowercase(name);
    if (connection_specific(key)) continue;
    has_length = has_length || key == "content-length";
    // The value is moved, so the response's headers are not to be read after this call.
    fields.emplace_back(std::move(key), std::move(value));
  }
  // A 200 with an empty body gets content-length 0, a 304 gets none added, and a length the answer
  // set itself is kept.
  if (!response.stream && !has_length && !has_no_body(response.status)) {
    const std::uint64_t size = response.source ? response.source->size() : response.body.size();
    fields.emplace_back("content-length", std::to_string(size));
  }
  return fields;
}

}  // namespace ormelk::api
