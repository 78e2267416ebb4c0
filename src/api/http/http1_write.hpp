// The head of a fixed-body HTTP/1.x response as one piece of text, so that
// head and body leave in one gathered write.
//
// The bytes are those Beast's serializer writes for the same response after
// prepare_payload() (when the handler set no content-length) and
// keep_alive(): status line with Beast's reason text, the fields in order as
// given, then "Content-Length" and the "Connection" field Beast adds. A body
// made as it is sent (BodySource) counts with its announced size.
#pragma once

#include "api/http/http_message.hpp"

#include <optional>
#include <string>

namespace ormelk::api {

// The status line, fields and blank line of `response`. Nullopt where only
// Beast's own handling gives the right answer: a status outside 100..999, a
// body on a status that has none (1xx, 204, 304), or a field the framing
// owns ("connection", "transfer-encoding").
std::optional<std::string> http1_head(const HttpResponse& response, unsigned version,
                                      bool keep_alive);

}  // namespace ormelk::api
