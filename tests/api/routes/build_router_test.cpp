// The service's whole router served in-process on 127.0.0.1, driven over
// plain sockets: health, unknown paths and methods, the key, the body limit.
#include <gtest/gtest.h>

#include "api/routes/served_router.hpp"

namespace ormelk::api {
namespace {

using routes_test::Client;
using routes_test::parse_reply;
using routes_test::Reply;
using routes_test::ServerTest;

// Starts the server for each test and checks status, headers and exact bodies as a client sees
// them, so the order of the router's layers shows in which refusal wins. The first test runs
// without a key, where the Host header is checked; the second sets a key, which changes both the
// Host and the CORS answers. start() has to come before any request, as it brings up the server
// they connect to.
TEST_F(ServerTest, AnswersHealthUnknownPathsAndWrongMethods) {
  start();
  Reply health = request("GET", "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, R"({"status":"ok","storage":"ephemeral","version":"0.3.0"})");
  EXPECT_TRUE(health.has("content-type: application/json"));

  Reply head = request("HEAD", "/health");
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
  // A HEAD reply carries the length of the GET body above, which is 15 + 22 + 17 + 1 = 55
  // characters; a version string of another length changes it.
  EXPECT_TRUE(head.has("content-length: 55") || head.has("Content-Length: 55")) << head.head;

  for (std::string path : {"/api", "/api/", "/api/nothing", "/api/config/", "/nope"}) {
    Reply missing = request("GET", path);
    EXPECT_EQ(missing.status, 404u) << path;
    EXPECT_TRUE(missing.body.empty()) << path;
    EXPECT_TRUE(missing.has("vary: " + std::string(kCorsVary))) << path;
  }

  Reply wrong = request("DELETE", "/api/config");
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_TRUE(wrong.has("allow: GET,HEAD,PUT"));

  Reply preflight = request("OPTIONS", "/api/config", "", "Origin: http://localhost:5173\r\n");
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_TRUE(preflight.has("access-control-allow-origin: http://localhost:5173"));
  EXPECT_TRUE(preflight.has("access-control-allow-methods: *"));

  Client rebinding(port_);
  // The same path answered 200 above, so the Host check alone causes this 403.
  rebinding.send("GET /health HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n");
  Reply refused = parse_reply(rebinding.read_all());
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"error":"Host not allowed"})");

  Reply bad_index = request("DELETE", "/api/config/watch/-1");
  EXPECT_EQ(bad_index.status, 400u);
  EXPECT_EQ(bad_index.body, "Invalid URL: Cannot parse `-1` to a `u64`");
}

TEST_F(ServerTest, ApiKeyGuardsOnlyKnownApiPaths) {
  start(std::string("k3y"));
  const std::string bearer = "Authorization: Bearer k3y\r\n";
  EXPECT_EQ(request("GET", "/health").status, 200u);
  // Unknown paths get their 404 without a key, so the key is asked for only where a route exists.
  EXPECT_EQ(request("GET", "/api/nothing").status, 404u);
  Reply missing = request("GET", "/api/config");
  EXPECT_EQ(missing.status, 401u);
  EXPECT_EQ(missing.body, R"({"error":"API key required. Set Authorization: Bearer <api_key>"})");
  EXPECT_EQ(request("GET", "/api/events").status, 401u);
  // The key is checked before the method: DELETE gives 401 without it and 405 with it.
  EXPECT_EQ(request("DELETE", "/api/config").status, 401u);
  EXPECT_EQ(request("DELETE", "/api/config", "", bearer).status, 405u);
  Reply wrong = request("GET", "/api/config", "", "Authorization: Bearer nope\r\n");
  EXPECT_EQ(wrong.body, R"({"error":"Invalid API key"})");
  // With a key configured, a foreign Host is accepted.
  Reply allowed = request("GET", "/api/config/ai", "", bearer + "Host: anything.example\r\n");
  EXPECT_EQ(allowed.status, 200u);
  // A preflight passes without the key, and the allowed origin is now `*` instead of the echoed
  // one.
  Reply preflight = request("OPTIONS", "/api/config", "", "Origin: https://example.com\r\n");
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_TRUE(preflight.has("access-control-allow-origin: *"));
}

TEST_F(ServerTest, BodyLimitIsTwoMebibytes) {
  start();
  // Blanks after a JSON value are legal, so padding "{}" with kMaxBodyBytes - 2 spaces gives a
  // valid body of exactly the limit, and one more space exceeds it.
  std::string exact = "{}" + std::string(kMaxBodyBytes - 2, ' ');
  EXPECT_EQ(json("PUT", "/api/config/ai", exact).status, 200u);
  Reply over = json("PUT", "/api/config/ai", exact + " ");
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
}

}  // namespace
}  // namespace ormelk::api
