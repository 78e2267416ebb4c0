// The header fields of HTTP/2 streams: what a request's block gives the
// router, and what an answer's HEADERS carry.
#include <gtest/gtest.h>

#include "api/http/body_stream.hpp"
#include "api/http/h2/fields.hpp"

namespace ormelk::api {
namespace {

// The same three pseudo-header fields come first in each case, then the case's own block, one
// field per call in the block's order.
TEST(Http2Fields, RequestFieldsAsTheRouterReadsThem) {
  struct Case {
    const char* what;
    HeaderList block;
    std::string host;
  };
  // Fields arrive singly, so the host rule must hold in both orders: a later host replaces the
  // authority's "a" with "b", and a later authority leaves "b" alone.
  const Case cases[] = {
      {"authority alone", {{":authority", "a"}}, "a"},
      {"a host field after the authority wins", {{":authority", "a"}, {"host", "b"}}, "b"},
      {"a host field before the authority wins", {{"host", "b"}, {":authority", "a"}}, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest request;
    add_request_field(request, ":method", "GET");
    add_request_field(request, ":scheme", "http");
    add_request_field(request, ":path", "/x?y");
    for (const auto& [name, value] : c.block) add_request_field(request, name, value);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/x?y");
    EXPECT_EQ(request.header("host"), c.host);
    // Pseudo-header names start with a colon and must not be left among the ordinary headers the
    // router reads.
    EXPECT_EQ(std::count_if(request.headers.begin(), request.headers.end(),
                            [](const auto& field) { return field.first.front() == ':'; }),
              0);
  }
}

TEST(Http2Fields, AnswerFields) {
  struct Case {
    const char* what;
    unsigned status;
    std::string body;
    bool streamed;
    HeaderList expected;
  };
  // The length comes from the whole body, so "abc" gives 3. An empty body string gives none, with
  // a stream or without.
  const Case cases[] = {
      {"a body gets its length",
       200,
       "abc",
       false,
       {{":status", "200"}, {"x-a", "1"}, {"content-length", "3"}}},
      {"no length without a body", 204, "", false, {{":status", "204"}, {"x-a", "1"}}},
      {"no length for a streamed body", 200, "", true, {{":status", "200"}, {"x-a", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpResponse response;
    response.status = c.status;
    response.body = c.body;
    // HTTP/2 wants lowercase field names and forbids connection-specific fields, so of these three
    // only x-a is expected.
    response.headers = {{"X-A", "1"}, {"Connection", "close"}, {"Transfer-Encoding", "chunked"}};
    if (c.streamed) {
      // Ends at its first read; the streamed case differs from the others by having a stream set.
      struct Silent : BodyStream {
        boost::asio::awaitable<std::optional<std::string>> next() override {
          co_return std::nullopt;
        }
        void stop() override {}
      };
      response.stream = std::make_shared<Silent>();
    }
    // Whole lists are compared, so a surplus field or a :status that is not first fails too.
    EXPECT_EQ(answer_fields(response), c.expected);
  }
}

}  // namespace
}  // namespace ormelk::api
