// How the header fields of HTTP/2 streams map to the router's messages and
// back.
#pragma once

#include "api/http/http_message.hpp"

#include <string>
#include <string_view>

namespace ormelk::api {

// Adds one field of a request's header block (not of its trailers):
// :method and :path give the method and target, :authority the "host" the
// Host check and CORS read (an explicit host field wins), other
// pseudo-fields are dropped.
void add_request_field(HttpRequest& request, std::string_view name, std::string value);

// The fields of an answer's HEADERS, :status first: the answer's own in
// lower case but for those of one HTTP/1.1 connection (RFC 9113 section
// 8.2.2), and a content-length for a body whose size is known.
HeaderList answer_fields(HttpResponse& response);

}  // namespace ormelk::api
