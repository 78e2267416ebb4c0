/*
 * Checks the decisions made about a request before a handler runs: the API key, the Host header,
 * the browser's Origin and the choice of route. Each is a plain function or table lookup, so the
 * tests feed in values directly, without a server. Most are tables of near misses, where a value
 * differs from an accepted one by case, a space, a suffix or a port.
 */
#include <gtest/gtest.h>

#include "api/auth.hpp"
#include "api/browser_safety.hpp"
#include "api/route_table.hpp"

namespace ormelk::api {
namespace {

TEST(ApiKeyAuth, JudgesHeaderValuesAsTheTableSays) {
  const std::optional<std::string> key = std::string("s3cret");
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> header;
    // No value means that the request may pass; otherwise this is the text of the refusal.
    std::optional<std::string_view> refusal;
  };
  // The rows follow the order of the checks. Without a configured key any header passes. A missing
  // header, or one with a control or non-ASCII byte, counts as no key given, though a tab does
  // not. Next the scheme must be exactly "Bearer " with this case and one space, and what follows
  // is compared untrimmed, so an extra space makes the key wrong.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::string("Basic xyz"), std::nullopt},
      {key, std::string("Bearer s3cret"), std::nullopt},
      {key, std::nullopt, kKeyRequired},
      {key, std::string("Bearer s3cr\xC3\xA9t"), kKeyRequired},
      {key, std::string("Bearer \x01s3cret"), kKeyRequired},
      {key, std::string("Bearer\ts3cret"), kBadAuthFormat},
      {key, std::string(""), kBadAuthFormat},
      {key, std::string("bearer s3cret"), kBadAuthFormat},
      {key, std::string("BEARER s3cret"), kBadAuthFormat},
      {key, std::string("s3cret"), kBadAuthFormat},
      {key, std::string("Bearer"), kBadAuthFormat},
      {key, std::string("Basic s3cret"), kBadAuthFormat},
      {key, std::string("Bearer  s3cret"), kInvalidKey},
      {key, std::string("Bearer s3cret "), kInvalidKey},
      {key, std::string("Bearer s3cre"), kInvalidKey},
      {key, std::string("Bearer "), kInvalidKey},
      {std::string(""), std::string("Bearer "), std::nullopt},
      {std::string(""), std::string("Bearer x"), kInvalidKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    // The view points into the string held by the row, which outlives the call.
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(api_key_refusal(c.key, header), c.refusal);
  }
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // A prefix is not equal, whichever side is the shorter one.
  EXPECT_FALSE(constant_time_equal("ab", "abc"));
  EXPECT_FALSE(constant_time_equal("abcd", "abc"));
}

TEST(HostCheck, ServesOnlyNamesOfThisService) {
  HostNames names{"0.0.0.0", "workstation"};
  struct Case {
    std::string host;
    bool allowed;
  };
  // Besides the configured names, loopback names and plain IP addresses pass, such as
  // 192.168.1.20. Case is ignored, and a port may follow but must be numeric. A name has to match
  // as a whole: "localhost.evil.example" begins with an allowed name and is still refused.
  const Case cases[] = {
      {"127.0.0.1:19420", true},
      {"localhost:19420", true},
      {"LOCALHOST", true},
      {"[::1]:19420", true},
      {"192.168.1.20", true},
      {"workstation", true},
      {"Workstation.local:80", true},
      {"0.0.0.0:19420", true},
      {"evil.example:19420", false},
      {"localhost.evil.example", false},
      {"workstation.evil", false},
      {"", false},
      {"localhost:abc", false},
      {"[nothex]:1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_host(c.host, names), c.allowed) << c.host;
  }
}

// A host name with a domain is announced over mDNS by its first label
// ("box.local"); that name is served like the full one.
TEST(HostCheck, ServesTheAnnouncedNameOfAHostWithADomain) {
  HostNames names{"0.0.0.0", "box.example.com"};
  struct Case {
    std::string host;
    bool allowed;
  };
  // From "box.example.com" come the full name, "box" and "box.local", also with a closing dot. The
  // bare domain "example.com" is not a name of this host.
  const Case cases[] = {
      {"box.local:19420", true}, {"BOX.LOCAL", true},       {"box", true},
      {"box.example.com", true}, {"box.local.", true},      {"box.evil", false},
      {"example.com", false},    {"box.local.evil", false}, {"bo.local", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_host(c.host, names), c.allowed) << c.host;
  }
}

TEST(Cors, AllowsLocalOriginsWithoutKeyAndAnyOriginWithKey) {
  struct Case {
    std::string origin;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost:5173", true},
      {"https://127.0.0.1", true},
      {"http://[::1]:8080", true},
      {"tauri://localhost", true},
      {"https://tauri.localhost", true},
      {"app://anything", true},
      {"file://", true},
      {"http://localhost.evil.com", false},
      {"https://example.com", false},
      {"http://127.0.0.1.nip.io", false},
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_origin(c.origin), c.local) << c.origin;

  HttpRequest request;
  request.method = "GET";
  request.headers = {{"Origin", "https://example.com"}};
  // An error status shows that the headers do not depend on the request having succeeded.
  HttpResponse foreign = empty_response(404);
  apply_cors(request, foreign, false);
  EXPECT_FALSE(foreign.header("access-control-allow-origin"));
  // Vary is set even for a refused origin, since the answer depends on the origin and a cache must
  // not reuse it for another one.
  EXPECT_EQ(foreign.header("vary"), kCorsVary);

  HttpResponse keyed = empty_response(404);
  apply_cors(request, keyed, true);
  // When a key is required, it is the key that protects the data, so any origin may read the
  // answer.
  EXPECT_EQ(keyed.header("access-control-allow-origin"), "*");

  request.headers = {{"Origin", "http://localhost:3000"}};
  HttpResponse local = empty_response(200);
  apply_cors(request, local, false);
  // Without a key the origin itself is sent back instead of "*", which keeps the permission to
  // this one origin.
  EXPECT_EQ(local.header("access-control-allow-origin"), "http://localhost:3000");

  HttpResponse preflight = preflight_response(request, false);
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-headers"), "*");
  EXPECT_FALSE(preflight.header("access-control-max-age"));

  request.headers = {{"Origin", "https://example.com"}};
  HttpResponse refused = preflight_response(request, false);
  // A refused preflight also answers 200; the browser blocks the request because the allow headers
  // are absent.
  EXPECT_EQ(refused.status, 200u);
  EXPECT_FALSE(refused.header("access-control-allow-origin"));
  EXPECT_FALSE(refused.header("access-control-allow-methods"));
}

TEST(RouteTable, MatchesPatternsMethodsAndLiteralPrecedence) {
  RouteTable table;
  // The arguments are the method, the pattern, the handler's number and whether the route is
  // guarded.
  table.add("GET", "/api/sessions", 1, true);
  table.add("GET", "/api/sessions/limit", 2, true);
  table.add("GET", "/api/sessions/:id", 3, true);
  table.add("PATCH", "/api/sessions/:id", 4, true);
  table.add("DELETE", "/api/sessions/:id", 5, true);
  table.add("GET", "/api/sessions/:id/messages/:seq/content", 6, true);
  table.add("POST", "/api/memories/search", 7, true);
  table.add("GET", "/api/memories/:id", 8, true);
  table.add("GET", "/health", 9, false);

  using Kind = RouteTable::Match::Kind;
  struct Case {
    std::string method;
    std::string path;
    Kind kind;
    std::size_t handler;
    std::string allow;
  };
  // A literal segment wins over a parameter before the method is looked at. PATCH on
  // "/api/sessions/limit" is therefore not allowed, although "/api/sessions/:id" has a PATCH
  // route. The allow list names just the methods of the pattern that won, in order of
  // registration, with HEAD added after GET. A parameter does not match an empty segment, so
  // "/api/sessions/" is not found.
  const Case cases[] = {
      {"GET", "/api/sessions/limit", Kind::Found, 2, ""},
      {"PATCH", "/api/sessions/limit", Kind::MethodNotAllowed, 0, "GET,HEAD"},
      {"GET", "/api/sessions/abc", Kind::Found, 3, ""},
      {"PUT", "/api/sessions/abc", Kind::MethodNotAllowed, 0, "GET,HEAD,PATCH,DELETE"},
      {"HEAD", "/health", Kind::Found, 9, ""},
      {"GET", "/api/memories/search", Kind::MethodNotAllowed, 0, "POST"},
      {"GET", "/api/sessions/s1/messages/4/content", Kind::Found, 6, ""},
      {"GET", "/api", Kind::NotFound, 0, ""},
      {"GET", "/api/", Kind::NotFound, 0, ""},
      {"GET", "/api/sessions/", Kind::NotFound, 0, ""},
      {"GET", "/api/nothing", Kind::NotFound, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto match = table.match(c.method, c.path);
    EXPECT_EQ(match.kind, c.kind);
    // In the other rows the handler number is a filler and is not compared.
    if (c.kind == Kind::Found) EXPECT_EQ(match.handler, c.handler);
    EXPECT_EQ(match.allow, c.allow);
  }
  // A GET route also serves HEAD; head_only tells the caller that this was such a request.
  auto head = table.match("HEAD", "/health");
  EXPECT_TRUE(head.head_only);
  EXPECT_FALSE(head.guarded);
  auto session = table.match("GET", "/api/sessions/a%20b");
  ASSERT_NE(session.params.find("id"), nullptr);
  // Parameters arrive percent-decoded, here "a%20b" as "a b".
  EXPECT_EQ(*session.params.find("id"), "a b");
  EXPECT_TRUE(session.guarded);
}

TEST(RouteTable, RefusesDuplicateRegistration) {
  RouteTable table;
  table.add("GET", "/a", 0, false);
  EXPECT_THROW(table.add("GET", "/a", 1, false), std::logic_error);
  // HEAD clashes as well, because the GET route already covers it.
  EXPECT_THROW(table.add("HEAD", "/a", 1, false), std::logic_error);
  // Refused for another reason: the pattern does not start with a slash.
  EXPECT_THROW(table.add("GET", "b", 1, false), std::logic_error);
}

}  // namespace
}  // namespace ormelk::api
