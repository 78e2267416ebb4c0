// Protocol choice from a connection's first bytes.
#include <gtest/gtest.h>

#include "api/http/h2/preface.hpp"

namespace ormelk::api {
namespace {

TEST(Http2Preface, ChoosesProtocolFromFirstBytes) {
  const std::string preface(kHttp2Preface);
  struct Case {
    std::string received;
    WireProtocol expected;
  };
  // Undecided lasts while the bytes are a proper prefix of the 24-byte preface: 23 of them still
  // wait, and "P" could yet begin POST. One differing byte, even in case, settles on HTTP/1.1, and
  // bytes after a full preface change nothing. The explicit length 4 keeps the NULs.
  const Case cases[] = {
      {"", WireProtocol::Undecided},
      {"P", WireProtocol::Undecided},
      {preface.substr(0, 23), WireProtocol::Undecided},
      {preface, WireProtocol::Http2},
      {preface + std::string("\x00\x00\x12\x04", 4), WireProtocol::Http2},
      {"GET / HTTP/1.1\r\n", WireProtocol::Http1},
      {"POST /api HTTP/1.1\r\n", WireProtocol::Http1},
      {"PRI * HTTP/1.1\r\n\r\n", WireProtocol::Http1},
      {"PRI * HTTP/2.0\r\n\r\nXX", WireProtocol::Http1},
      {"pri * HTTP/2.0\r\n\r\nSM\r\n\r\n", WireProtocol::Http1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_wire_protocol(c.received), c.expected) << c.received;
  }
}

}  // namespace
}  // namespace ormelk::api
