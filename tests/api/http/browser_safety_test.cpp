// The Host check and the cross-origin headers.
#include "api/http/browser_safety.hpp"

#include <gtest/gtest.h>

namespace ormelk::api {
namespace {

TEST(HostCheck, ServesOnlyNamesOfThisService) {
  HostNames names{"0.0.0.0", "workstation"};
  struct Case {
    std::string host;
    bool allowed;
  };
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

// The Host syntax: a host with an optional port as a URI's authority has
// them. What fails it is a malformed request, whatever names are served.
TEST(HostCheck, TellsAHostFromAMalformedOne) {
  struct Case {
    std::string host;
    bool valid;
  };
  // The port is judged by its value, 0 to 65535, not its length: 00080 is fine and so is nothing
  // after the colon, while 65536 fails. 184467440737095516161 is ten times 2^64 plus 1, so a
  // 64-bit sum that wrapped would take it for port 1. A percent sign needs two hex digits after
  // it.
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:19420", true},
      {"localhost:65535", true},
      {"localhost:0", true},
      {"localhost:00080", true},
      {"localhost:", true},
      {"[::1]:65535", true},
      {"[::1]", true},
      {"evil.example:80", true},
      {"caf%C3%A9.example", true},
      {"127.0.0.1:99999", false},
      {"localhost:65536", false},
      {"[::1]:65536", false},
      {"localhost:184467440737095516161", false},
      {"localhost:-1", false},
      {"localhost:+80", false},
      {"localhost:8 0", false},
      {"localhost:80:80", false},
      {"[::1]80", false},
      {"[::1", false},
      {"[nothex]", false},
      {"u@localhost", false},
      {"a b", false},
      {"caf%C3%", false},
      {":80", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_host(c.host), c.valid) << c.host;
}

// A host name with a domain is announced over mDNS by its first label
// ("box.local"); that name is served like the full one.
TEST(HostCheck, ServesTheAnnouncedNameOfAHostWithADomain) {
  HostNames names{"0.0.0.0", "box.example.com"};
  struct Case {
    std::string host;
    bool allowed;
  };
  // The first label, "box", is served alone or with ".local", in any case and with a trailing dot.
  // It must match whole, so "bo.local" fails, and the parent domain "example.com" is not served
  // either.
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
  // For http and https the whole host decides, with any port, so "127.0.0.1.nip.io" is foreign
  // despite how it starts. The app and file origins pass without a local host name. Browsers send
  // "null" for opaque origins such as sandboxed frames, so it must not count as local.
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
  // The headers are checked on a 404 too, since a page can read an error's status only if they are
  // there.
  HttpResponse foreign = empty_response(404);
  apply_cors(request, foreign, false);
  EXPECT_FALSE(foreign.header("access-control-allow-origin"));
  // Vary is set even when the origin is refused; without it a cache could hand this answer to a
  // page of another origin.
  EXPECT_EQ(foreign.header("vary"), kCorsVary);

  HttpResponse keyed = empty_response(404);
  apply_cors(request, keyed, true);
  // With the last argument true the origin no longer matters, and the same foreign page is let in
  // by the wildcard.
  EXPECT_EQ(keyed.header("access-control-allow-origin"), "*");

  request.headers = {{"Origin", "http://localhost:3000"}};
  HttpResponse local = empty_response(200);
  apply_cors(request, local, false);
  // Without a key the local origin is echoed with its port rather than answered with "*", which
  // would let every site read the response.
  EXPECT_EQ(local.header("access-control-allow-origin"), "http://localhost:3000");

  HttpResponse preflight = preflight_response(request, false);
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-headers"), "*");
  EXPECT_FALSE(preflight.header("access-control-max-age"));

  request.headers = {{"Origin", "https://example.com"}};
  HttpResponse refused = preflight_response(request, false);
  // A refused preflight still answers 200. The refusal lies in the absent allow headers, which
  // make the browser hold back the real request.
  EXPECT_EQ(refused.status, 200u);
  EXPECT_FALSE(refused.header("access-control-allow-origin"));
  EXPECT_FALSE(refused.header("access-control-allow-methods"));
}

}  // namespace
}  // namespace ormelk::api
