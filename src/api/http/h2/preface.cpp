/*
 * Compares what has arrived with the preface over their common length.
 */
#include "api/http/h2/preface.hpp"

namespace ormelk::api {

WireProtocol detect_wire_protocol(std::string_view received) {
  std::string_view head = received.substr(0, kHttp2Preface.size());
  // Empty input matches here and so ends as Undecided.
  if (kHttp2Preface.substr(0, head.size()) != head) return WireProtocol::Http1;
  return head.size() == kHttp2Preface.size() ? WireProtocol::Http2 : WireProtocol::Undecided;
}

}  // namespace ormelk::api
