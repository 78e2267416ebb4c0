// The response head written without Beast's serializer gives the bytes
// Beast writes for the same response, or leaves the response to Beast.
#include "api/http/http1_write.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

namespace ormelk::api {
namespace {

namespace http = boost::beast::http;

// What Beast writes for the response, the way the server used to write
// every response.
std::string beast_bytes(const HttpResponse& response, unsigned version, bool keep_alive) {
  // The cast lets numbers without a named Beast status, such as 299, through as they are.
  http::response<http::string_body> message{static_cast<http::status>(response.status), version};
  // insert() keeps repeated fields, where set() would replace the earlier one.
  for (const auto& [name, value] : response.headers) message.base().insert(name, value);
  message.body() = response.body;
  // Computing the length here would overwrite one the handler gave: for the HEAD case, 55 would
  // become 0, the size of the empty body.
  if (!response.header("content-length")) message.prepare_payload();
  // Comes after the fields are copied, because it edits the Connection field: HTTP/1.0 needs
  // keep-alive spelled out, HTTP/1.1 needs close.
  message.keep_alive(keep_alive);
  http::response_serializer<http::string_body> serializer{message};
  std::string out;
  boost::beast::error_code ec;
  while (!serializer.is_done()) {
    serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
      // The serializer moves on only by what is consumed; without this the loop would never end.
      serializer.consume(boost::asio::buffer_size(buffers));
    });
  }
  return out;
}

HttpResponse response_of(unsigned status, HeaderList headers, std::string body) {
  HttpResponse response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

TEST(Http1Head, GivesTheBytesBeastWrites) {
  const HeaderList json = {{"content-type", "application/json"},
                           {"vary", "origin, access-control-request-method"}};
  const std::vector<HttpResponse> responses = {
      response_of(200, json, R"({"status":"ok"})"),
      response_of(404, {{"vary", "origin"}}, ""),
      response_of(405, {{"allow", "GET,HEAD"}}, ""),
      // HEAD: the handler's length stays, no second one is added.
      response_of(200, {{"Content-Length", "55"}, {"content-type", "application/json"}}, ""),
      response_of(204, {}, ""),
      response_of(304, {{"etag", "\"x\""}}, ""),
      response_of(500, json, R"({"error":"Internal error"})"),
      response_of(299, {}, "unknown status"),
  };
  for (const HttpResponse& response : responses) {
    // Both versions with both keep-alive values, because the Connection field differs between
    // them: 8 responses give 32 comparisons.
    for (unsigned version : {10u, 11u}) {
      for (bool keep_alive : {true, false}) {
        auto head = http1_head(response, version, keep_alive);
        ASSERT_TRUE(head) << response.status;
        // http1_head returns the head alone, so the body is appended before comparing with Beast's
        // whole message.
        EXPECT_EQ(*head + response.body, beast_bytes(response, version, keep_alive))
            << response.status << " HTTP/" << version << " keep-alive " << keep_alive;
      }
    }
  }
}

// An empty result is how http1_head declines a response. Here that is a Connection or
// Transfer-Encoding field set by the handler, a body on 204 or 101, or a status of more than three
// digits.
TEST(Http1Head, LeavesFramingFieldsAndBodiesWithoutRoomToBeast) {
  const std::vector<HttpResponse> responses = {
      response_of(200, {{"Connection", "upgrade"}}, "x"),
      response_of(200, {{"transfer-encoding", "chunked"}}, "x"),
      response_of(204, {}, "a body where none may be"),
      response_of(101, {}, "x"),
      response_of(1000, {}, ""),
  };
  for (const HttpResponse& response : responses) {
    EXPECT_FALSE(http1_head(response, 11, true)) << response.status;
  }
}

}  // namespace
}  // namespace ormelk::api
