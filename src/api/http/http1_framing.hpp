// The checks of an HTTP/1.1 request head that the parser leaves to its
// caller: how the body is framed when Transfer-Encoding is present, and the
// Host field. A head that fails them is answered and the connection closed,
// since where its body ends cannot be known, or the request names no one
// host to serve.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

namespace ormelk::api {

struct FramingVerdict {
  // 0 when the head may be served; else 400, or 501 for a transfer coding
  // the service does not know.
  unsigned refusal = 0;
  // The connection closes after the answer (an HTTP/1.0 request that
  // carries Transfer-Encoding).
  bool close_after = false;
};

// Transfer-Encoding, over all its fields, must end in exactly one "chunked"
// with no other coding, and never comes with Content-Length. An HTTP/1.1
// request carries exactly one Host field, any request at most one.
FramingVerdict judge_framing(const boost::beast::http::request_header<>& header);

}  // namespace ormelk::api
