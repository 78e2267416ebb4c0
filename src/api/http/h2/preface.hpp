// Choosing the protocol of a connection from its first bytes: the HTTP/2
// connection preface (cleartext, prior knowledge) or anything else, which is
// served as HTTP/1.1.
#pragma once

#include <string_view>

namespace ormelk::api {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class WireProtocol { Undecided, Http1, Http2 };

// Http2 once the whole preface has arrived, Http1 as soon as a byte differs
// from it, Undecided while what arrived is a proper prefix of it.
WireProtocol detect_wire_protocol(std::string_view received);

}  // namespace ormelk::api
