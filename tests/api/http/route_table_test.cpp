// Path patterns, method sets and literal precedence of the route table.
#include "api/http/route_table.hpp"

#include <gtest/gtest.h>

namespace ormelk::api {
namespace {

// Each route gets its own handler number, so the number in a match tells which pattern won.
TEST(RouteTable, MatchesPatternsMethodsAndLiteralPrecedence) {
  RouteTable table;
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
  // A literal segment hides the parameter beside it for every method: PATCH /api/sessions/limit
  // does not fall back to handler 4 on :id, but is refused with the literal's own "GET,HEAD". HEAD
  // is listed wherever GET is registered, right after it.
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
    // Rows that find no route carry 0 only as filler, so the handler is compared for found ones
    // alone.
    if (c.kind == Kind::Found) {
      EXPECT_EQ(match.handler, c.handler);
    }
    // Checked for every row: the list must be empty unless the method was refused.
    EXPECT_EQ(match.allow, c.allow);
  }
  auto head = table.match("HEAD", "/health");
  EXPECT_TRUE(head.head_only);
  EXPECT_FALSE(head.guarded);
  auto session = table.match("GET", "/api/sessions/a%20b");
  // Stops the test here if the parameter is absent, since the next line dereferences the pointer.
  ASSERT_NE(session.params.find("id"), nullptr);
  EXPECT_EQ(*session.params.find("id"), "a b");
  EXPECT_TRUE(session.guarded);
}

TEST(RouteTable, RefusesDuplicateRegistration) {
  RouteTable table;
  table.add("GET", "/a", 0, false);
  EXPECT_THROW(table.add("GET", "/a", 1, false), std::logic_error);
  // GET already answers HEAD on the same path, so this counts as taken too.
  EXPECT_THROW(table.add("HEAD", "/a", 1, false), std::logic_error);
  // Not a duplicate: this path is refused for lacking its leading slash.
  EXPECT_THROW(table.add("GET", "b", 1, false), std::logic_error);
}

}  // namespace
}  // namespace ormelk::api
