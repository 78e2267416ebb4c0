// The checks of an HTTP/1.1 request head that the parser leaves to its
// caller: how the body is framed when Transfer-Encoding is present, the
// Host field, and the size of its fields counted as on HTTP/2. A head that
// fails them is answered and the connection closed, since where its body
// ends cannot be known, or the request names no one host to serve.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

namespace ormelk::api {

struct FramingVerdict {
  // 0 when the head may be served; else 400, 431 for fields over the
  // bound, or 501 for a transfer coding the service does not know.
  unsigned refusal = 0;
  // The connection closes after the answer (an HTTP/1.0 request that
  // carries Transfer-Encoding).
  bool close_after = false;
};

// The method, the target and every field, each counted as its name, its
// value and 32 (the size RFC 9113 gives a header list), must not pass
// `max_field_bytes`, however the bytes arrived. An HTTP/1.1 request carries
// exactly one Host field, any request at most one, and its value is a host
// with an optional port. Transfer-Encoding, over all its fields, must end
// in exactly one "chunked" with no other coding, and never comes with
// Content-Length.
FramingVerdict judge_framing(const boost::beast::http::request_header<>& header,
                             std::size_t max_field_bytes);

// A target in absolute form ("http://host/path?query") is served as its
// path and query, with the host it names as the Host (whatever Host field
// came). Gives 0, or 400 when the target names no valid host.
unsigned adopt_absolute_form(boost::beast::http::request_header<>& header);

}  // namespace ormelk::api
