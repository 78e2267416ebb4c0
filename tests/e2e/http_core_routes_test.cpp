// The built service over HTTP: health bodies, the router's 404/405 answers,
// browser safety (Host check, CORS), the API key and the body readers.
#include <gtest/gtest.h>
#include <unistd.h>

// A regex automaton state moves its matcher only when it holds one; g++ 12
// cannot tell and reports the matcher as maybe uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "support/http_core_client.hpp"
#include "support/http_core_service.hpp"

namespace {

using ormelk::testing::http_request;
using ormelk::testing::HttpConnection;
using ormelk::testing::HttpReply;
using ormelk::testing::ServiceConfig;
using ormelk::testing::ServiceUnderTest;

// Tests compare this whole string, so the three names, their order and the separators all count.
// It is expected on refusals too: a 404, a 405 and an answer to a foreign origin carry the same
// value.
constexpr const char* kVary =
    "origin, access-control-request-method, access-control-request-headers";
// Compared byte for byte, so a reordered key or an added blank fails the tests. Its length, 55
// bytes, is also the content-length expected for HEAD.
constexpr const char* kEphemeralHealth =
    R"({"status":"ok","storage":"ephemeral","version":"0.3.0"})";

// The buffer starts zeroed and the call gets one byte less than its size, so the last byte stays
// zero and a name cut short is still terminated.
std::string machine_name() {
  char name[256] = {};
  gethostname(name, sizeof(name) - 1);
  return name;
}

// One service per fixture, no API key, in-memory storage.
class HttpCoreRoutes : public ::testing::Test {
 protected:
  // Runs once, before the first test of the fixture. All its tests talk to this one process, so a
  // test must neither stop it nor leave behind settings that another test depends on.
  static void SetUpTestSuite() {
    service_ = new ServiceUnderTest();
    ASSERT_TRUE(service_->start()) << service_->log();
  }
  // The pointer is cleared after the delete so that nothing keeps a dangling address when the
  // suite is set up again, as it is with a repeated run.
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  // Valid only between set-up and tear-down of the suite, since it goes through the shared
  // pointer.
  static std::uint16_t port() { return service_->port(); }

  // Owned by the fixture class and static, because gtest builds a new fixture object for each test
  // while the service has to outlive them.
  static ServiceUnderTest* service_;
};
ServiceUnderTest* HttpCoreRoutes::service_ = nullptr;

TEST_F(HttpCoreRoutes, HealthAnswersGetAndHead) {
  HttpReply health = http_request(port(), "GET", "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, kEphemeralHealth);
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.header("vary"), kVary);

  // HEAD must announce the length of the body that GET would have sent.
  HttpReply head = http_request(port(), "HEAD", "/health");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-type"), "application/json");
  EXPECT_EQ(head.header("content-length"), std::to_string(std::string(kEphemeralHealth).size()));
}

// A trailing slash makes a different path: "/health/" and "/api/config/" are unknown although
// "/health" and "/api/config" exist. The CORS headers must be there on a 404 as well, or a browser
// page could not read the status.
TEST_F(HttpCoreRoutes, UnknownPathsAnswer404WithEmptyBodyAndCors) {
  for (const char* path :
       {"/api", "/api/", "/api/nothing", "/api/config/", "/api/sessions/", "/nope", "/health/"}) {
    HttpReply local = http_request(port(), "GET", path, {"Origin: http://localhost:5173"});
    EXPECT_EQ(local.status, 404u) << path;
    EXPECT_TRUE(local.body.empty()) << path;
    EXPECT_EQ(local.header("vary"), kVary) << path;
    EXPECT_EQ(local.header("access-control-allow-origin"), "http://localhost:5173") << path;

    // A foreign origin gets the same 404; only the allow-origin header is left out.
    HttpReply foreign = http_request(port(), "GET", path, {"Origin: https://evil.example"});
    EXPECT_EQ(foreign.status, 404u) << path;
    EXPECT_FALSE(foreign.header("access-control-allow-origin")) << path;
    EXPECT_EQ(foreign.header("vary"), kVary) << path;
  }
}

// The path is known and only the method is wrong, which separates these answers from the 404s. The
// allow value is compared as one string, so the order of the methods matters. The path
// "/api/config/watch/0" needs no existing entry, as the method is refused first.
TEST_F(HttpCoreRoutes, WrongMethodsAnswer405WithAllow) {
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  };
  for (const Case& c :
       {Case{"DELETE", "/api/config", "GET,HEAD,PUT"},
        Case{"POST", "/api/config/ai", "GET,HEAD,PUT"},
        Case{"PATCH", "/api/config/watch", "GET,HEAD,POST"},
        Case{"GET", "/api/config/watch/0", "DELETE"}, Case{"POST", "/api/events", "GET,HEAD"},
        Case{"PUT", "/health", "GET,HEAD"}}) {
    HttpReply reply = http_request(port(), c.method, c.path);
    EXPECT_EQ(reply.status, 405u) << c.method << " " << c.path;
    EXPECT_EQ(reply.header("allow"), c.allow) << c.method << " " << c.path;
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(reply.header("vary"), kVary);
  }
}

// A granted origin is echoed back exactly as sent, whatever its port. A refused one still gets
// status 200, but without the allow headers, and it is their absence that makes the browser block
// the real request.
TEST_F(HttpCoreRoutes, PreflightGrantsOnlyLocalAndWebviewOrigins) {
  for (const char* origin :
       {"http://localhost:5173", "https://localhost", "http://127.0.0.1:8080", "http://[::1]:3000",
        "tauri://localhost", "https://tauri.localhost", "app://bundle", "file://"}) {
    HttpReply reply =
        http_request(port(), "OPTIONS", "/api/config",
                     {std::string("Origin: ") + origin, "Access-Control-Request-Method: PUT"});
    EXPECT_EQ(reply.status, 200u) << origin;
    EXPECT_TRUE(reply.body.empty()) << origin;
    EXPECT_EQ(reply.header("access-control-allow-origin"), origin);
    EXPECT_EQ(reply.header("access-control-allow-methods"), "*") << origin;
    EXPECT_EQ(reply.header("access-control-allow-headers"), "*") << origin;
    EXPECT_EQ(reply.header("vary"), kVary) << origin;
    EXPECT_FALSE(reply.header("access-control-max-age")) << origin;
  }
  for (const char* origin : {"https://evil.example", "http://localhost.evil.example",
                             "http://127.0.0.1.evil.example:80", "null"}) {
    HttpReply reply =
        http_request(port(), "OPTIONS", "/api/sessions", {std::string("Origin: ") + origin});
    EXPECT_EQ(reply.status, 200u) << origin;
    EXPECT_FALSE(reply.header("access-control-allow-origin")) << origin;
    EXPECT_FALSE(reply.header("access-control-allow-methods")) << origin;
    EXPECT_FALSE(reply.header("access-control-allow-headers")) << origin;
  }
}

TEST_F(HttpCoreRoutes, HostCheckRefusesForeignNames) {
  const std::string machine = machine_name();
  for (const std::string& host :
       {std::string("localhost"), std::string("LOCALHOST:19420"), std::string("127.0.0.1:1"),
        std::string("[::1]:80"), std::string("10.1.2.3"), machine, machine + ".local:8080"}) {
    HttpReply reply = http_request(port(), "GET", "/health", {"Host: " + host});
    EXPECT_EQ(reply.status, 200u) << host;
  }
  for (const std::string& host :
       {std::string("attacker.example"), std::string("localhost.attacker.example"),
        std::string("127.0.0.1.nip.io:80"), machine + ".evil"}) {
    // The unknown path is in the list to show the order of the checks: the Host is refused with
    // 403 before routing could answer 404.
    for (const char* path : {"/health", "/api/config", "/api/nothing"}) {
      HttpReply reply = http_request(port(), "GET", path, {"Host: " + host});
      EXPECT_EQ(reply.status, 403u) << host << path;
      EXPECT_EQ(reply.body, R"({"error":"Host not allowed"})") << host << path;
      EXPECT_EQ(reply.header("content-type"), "application/json");
    }
  }
}

// Four replies are read from one connection, so each must end exactly where its length says; a
// stray byte would spoil the next one.
TEST_F(HttpCoreRoutes, KeepAliveServesSeveralRequestsOnOneConnection) {
  HttpConnection connection(port());
  for (int i = 0; i < 3; ++i) {
    connection.send_request("GET", "/health");
    HttpReply reply = connection.read_reply();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, kEphemeralHealth);
  }
  connection.send_request("GET", "/api/missing");
  EXPECT_EQ(connection.read_reply().status, 404u);
}

// The cases follow the order of the checks: content type first (415), then JSON syntax (400), then
// the shape of the value (422). The first body is valid JSON and still gets 415. Text after the
// closing brace is a syntax error, while an array parses and fails only on its shape.
TEST_F(HttpCoreRoutes, BodyReadersRefuseBeforeTheHandler) {
  const std::string json = "Content-Type: application/json";
  struct Case {
    std::string content_type;
    std::string body;
    unsigned status;
    std::string prefix;
  };
  const std::vector<Case> cases{
      {"", R"({"path":"/x"})", 415, "Expected request with `Content-Type: application/json`"},
      {"Content-Type: text/plain", R"({"path":"/x"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {json, R"({"path":)", 400, "Failed to parse the request body as JSON: "},
      {json, R"({"path":"/x"} x)", 400, "Failed to parse the request body as JSON: "},
      {json, R"({"parser":"p"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `path`"},
      {json, R"({"path":"/a","path":"/b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `path`"},
      {json, R"(["/only"])", 422, "Failed to deserialize the JSON body into the target type: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers;
    // An empty content type in the table means that no such header is sent at all, not one with an
    // empty value.
    if (!c.content_type.empty()) headers.push_back(c.content_type);
    HttpReply reply = http_request(port(), "POST", "/api/config/watch", headers, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    // Searching backwards from position 0 can only match at the start, so a result of 0 means that
    // the body begins with the prefix.
    EXPECT_EQ(reply.body.rfind(c.prefix, 0), 0u) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.body;
    EXPECT_EQ(reply.header("vary"), kVary);
  }
  // A JSON content type may carry parameters and a +json suffix, any case.
  for (const char* type : {"Content-Type: Application/JSON; charset=utf-8",
                           "Content-Type: application/merge-patch+json"}) {
    HttpReply reply = http_request(port(), "PUT", "/api/config/ai", {type}, "{}");
    EXPECT_EQ(reply.status, 200u) << type;
  }
  // The index is part of the path, so text that is not a number is a bad URL (400) and not an
  // unknown route (404).
  HttpReply bad_index = http_request(port(), "DELETE", "/api/config/watch/abc");
  EXPECT_EQ(bad_index.status, 400u);
  EXPECT_EQ(bad_index.body.rfind("Invalid URL: ", 0), 0u) << bad_index.body;
}

TEST_F(HttpCoreRoutes, BodyOfTwoMebibytesIsReadAndOneByteMoreIs413) {
  constexpr std::size_t kLimit = 2097152;
  // Blanks after the closing brace are valid JSON: 2 bytes of object and 2097150 blanks make
  // exactly 2097152 bytes that still parse.
  const std::string exact = "{}" + std::string(kLimit - 2, ' ');
  HttpReply read =
      http_request(port(), "PUT", "/api/config/ai", {"Content-Type: application/json"}, exact);
  EXPECT_EQ(read.status, 200u);
  EXPECT_EQ(read.body.rfind(R"({"provider":null,)", 0), 0u) << read.body;

  // One more blank keeps the JSON valid, so the 413 can only come from the size of 2097153 bytes.
  HttpReply over = http_request(port(), "PUT", "/api/config/ai", {"Content-Type: application/json"},
                                exact + " ");
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  // The limit also holds for a chunked body that announces no length.
  HttpConnection chunked(port());
  std::string request =
      "PUT /api/config/ai HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Chunk sizes are written in hex: 100000 is 1048576, the length of this piece. Two pieces reach
  // the limit exactly and the last chunk of one byte passes it. The body is all blanks and no
  // JSON, so a 413 instead of a 400 also shows that the length is checked before parsing.
  const std::string piece(1 << 20, ' ');
  for (int i = 0; i < 2; ++i) request += "100000\r\n" + piece + "\r\n";
  request += "1\r\n \r\n0\r\n\r\n";
  chunked.send(request);
  HttpReply chunked_over = chunked.read_reply();
  EXPECT_EQ(chunked_over.status, 413u);
  EXPECT_EQ(chunked_over.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(HttpCoreHealth, DatabaseModeShowsTheInstance) {
  ServiceConfig named;
  named.storage = "db";
  // Two levels of escaping: the config line reads "Desk \"one\"" in TOML, so the name holds plain
  // quotes, which the JSON answer has to escape again.
  named.server_lines = {"instance_name = \"Desk \\\"one\\\"\""};
  ServiceUnderTest service(named);
  ASSERT_TRUE(service.start()) << service.log();
  HttpReply health = http_request(service.port(), "GET", "/health");
  EXPECT_EQ(health.status, 200u);
  // The pattern must match the whole body, including the order of the keys. The 4 and the [89ab]
  // pin a random (version 4) UUID.
  static const std::regex kBody(
      R"re(\{"instance_name":"Desk \\"one\\"","instance_uuid":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","status":"ok","storage":"db","version":"0\.3\.0"\})re");
  EXPECT_TRUE(std::regex_match(health.body, kBody)) << health.body;
  // The service has to be gone before its data folder is copied below, or the copy could catch the
  // database in the middle of a write.
  EXPECT_EQ(service.interrupt(), 0) << service.log();

  // Started again without the name: the stored name is cleared, the UUID kept.
  ServiceConfig unnamed;
  unnamed.storage = "db";
  // The offset 16 skips the 13 letters of the key and the three characters quote, colon, quote; a
  // UUID is 36 characters long.
  const std::string uuid = health.body.substr(health.body.find("instance_uuid") + 16, 36);
  ServiceUnderTest again(unnamed);
  // The second service has a home of its own, so the stored data must be in place before it
  // starts, or it would begin with an empty database.
  std::filesystem::create_directories(again.home() / "data");
  std::filesystem::copy(
      service.home() / "data", again.home() / "data",
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(again.start()) << again.log();
  HttpReply second = http_request(again.port(), "GET", "/health");
  // A cleared name is left out of the answer altogether, not sent as null or as an empty string.
  EXPECT_EQ(second.body, R"({"instance_uuid":")" + uuid +
                             R"(","status":"ok","storage":"db","version":"0.3.0"})");
}

TEST(HttpCoreApiKey, KeyGuardsKnownApiRoutesOnly) {
  const std::string key = "s3cr3t-Key-value";
  ServiceConfig config;
  config.server_lines = {"api_key = \"" + key + "\""};
  ServiceUnderTest service(config);
  // Logging at trace level gives the search for the key at the end of this test something to find
  // if a header were ever logged.
  ASSERT_TRUE(service.start({{"DOVRA_LOG", "trace"}})) << service.log();
  const auto port = service.port();
  const std::string bearer = "Authorization: Bearer " + key;

  struct Case {
    std::vector<std::string> headers;
    std::string error;
  };
  // There are three stages: no readable value, a value that does not start with "Bearer ", and a
  // wrong key. The scheme is matched with its case, so "bearer" fails. With two blanks the second
  // one becomes part of the key, which then no longer matches.
  const std::vector<Case> refusals{
      {{}, "API key required. Set Authorization: Bearer <api_key>"},
      {{"Authorization: Bearer caf\xc3\xa9"},
       "API key required. Set Authorization: Bearer <api_key>"},
      {{"Authorization: " + key},
       "Invalid Authorization header format. Expected: Bearer <api_key>"},
      {{"Authorization: bearer " + key},
       "Invalid Authorization header format. Expected: Bearer <api_key>"},
      {{"Authorization: Basic Zm9vOmJhcg=="},
       "Invalid Authorization header format. Expected: Bearer <api_key>"},
      {{"Authorization: Bearer wrong"}, "Invalid API key"},
      {{"Authorization: Bearer  " + key}, "Invalid API key"},
      {{"Authorization: Bearer wrong", bearer}, "Invalid API key"},  // the first value counts
  };
  // GET on "/api/config/watch/0" would be a 405 with the key; the 401 here shows that the key is
  // checked before the method.
  for (const char* path : {"/api/config", "/api/events", "/api/config/watch/0"}) {
    for (const Case& c : refusals) {
      HttpReply reply = http_request(port, "GET", path, c.headers);
      EXPECT_EQ(reply.status, 401u) << path;
      EXPECT_EQ(reply.body, R"({"error":")" + c.error + R"("})") << path;
      EXPECT_EQ(reply.header("content-type"), "application/json");
      // With a key configured, allow-origin is "*" instead of an echoed local origin, and it is
      // present on refusals too.
      EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    }
  }

  // Open without the key: health, preflight, unknown paths (404, not 401).
  HttpReply health = http_request(port, "GET", "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, kEphemeralHealth);
  // Browsers send a preflight without credentials, so it has to be answered without the key. This
  // origin would get no grant from a service that has no key.
  HttpReply preflight =
      http_request(port, "OPTIONS", "/api/sessions", {"Origin: https://anywhere.example"});
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "*");
  EXPECT_EQ(http_request(port, "GET", "/api/nothing").status, 404u);
  EXPECT_EQ(http_request(port, "GET", "/api/").status, 404u);

  // With the key: wrong methods get their 405, and any Host is served.
  EXPECT_EQ(http_request(port, "DELETE", "/api/config").status, 401u);
  HttpReply wrong_method = http_request(port, "DELETE", "/api/config", {bearer});
  EXPECT_EQ(wrong_method.status, 405u);
  EXPECT_EQ(wrong_method.header("allow"), "GET,HEAD,PUT");
  // A service without a key answers such a foreign Host with 403; here the key takes the place of
  // that check.
  HttpReply served = http_request(port, "GET", "/api/config/watch",
                                  {bearer, "Host: rebound.example", "Origin: https://x.example"});
  EXPECT_EQ(served.status, 200u);
  EXPECT_EQ(served.body, R"({"watch_paths":[]})");
  EXPECT_EQ(served.header("access-control-allow-origin"), "*");

  // The service is stopped first so that the log searched below is complete, including the lines
  // written during shutdown.
  EXPECT_EQ(service.interrupt(), 0);
  const std::string log = service.log();
  // Without this check the next one could pass merely because nothing was logged about the
  // requests.
  EXPECT_NE(log.find("started processing request"), std::string::npos) << "debug logging was off";
  EXPECT_EQ(log.find(key), std::string::npos) << log;
}

// An empty key does not mean "no key": the API routes stay closed and every value tried here is
// refused, while health stays open. The log tells the user about the setting.
TEST(HttpCoreApiKey, EmptyKeyIsAKeyThatNoWireValueMatches) {
  ServiceConfig config;
  config.server_lines = {"api_key = \"\""};
  ServiceUnderTest service(config);
  ASSERT_TRUE(service.start()) << service.log();
  // HTTP trims the blank after "Bearer", so the one passing value of the
  // check ("Bearer " and nothing) cannot arrive over the wire.
  EXPECT_EQ(http_request(service.port(), "GET", "/api/config/ai", {"Authorization: Bearer "}).body,
            R"({"error":"Invalid Authorization header format. Expected: Bearer <api_key>"})");
  EXPECT_EQ(http_request(service.port(), "GET", "/api/config/ai", {"Authorization: Bearer x"}).body,
            R"({"error":"Invalid API key"})");
  EXPECT_EQ(http_request(service.port(), "GET", "/health").status, 200u);
  EXPECT_EQ(service.interrupt(), 0);
  EXPECT_NE(service.log().find("The configured API key is empty"), std::string::npos);
}

}  // namespace
