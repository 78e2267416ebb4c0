// Path patterns and method sets of the router, matched without any I/O.
//
// A pattern is "/"-separated segments, each literal or a ":name" parameter
// matching one whole segment; a path matches only exactly (no trailing-slash
// tolerance, no prefix match). Among patterns matching the whole path, the
// one with a literal at the earliest differing segment wins. GET also serves
// HEAD; the `allow` list keeps registration order (GET followed by HEAD).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ormelk::api {

// Values of the matched pattern's named segments, percent-decoded.
class PathParams {
 public:
  void add(std::string name, std::string value) {
    values_.emplace_back(std::move(name), std::move(value));
  }
  const std::string* find(std::string_view name) const;
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

class RouteTable {
 public:
  struct Match {
    enum class Kind { NotFound, MethodNotAllowed, Found };
    Kind kind = Kind::NotFound;
    std::size_t route = 0;    // index of the matched pattern (Found, MethodNotAllowed)
    std::size_t handler = 0;  // the handler id given to add() (Found)
    bool head_only = false;   // a HEAD served by the GET handler: drop the body
    bool guarded = false;     // the pattern's routes need the API-key check
    std::string allow;        // "GET,HEAD,PATCH" (MethodNotAllowed)
    PathParams params;
  };

  // Registers `method` on `pattern` with an opaque handler id. Registering a
  // method twice on one pattern, or a pattern not starting with "/", is a
  // programming error (std::logic_error). `guarded` marks routes behind the
  // API-key check; all methods of one pattern share it.
  void add(std::string_view method, std::string_view pattern, std::size_t handler, bool guarded);

  Match match(std::string_view method, std::string_view path) const;

  std::size_t size() const { return entries_.size(); }

  // Every method of every pattern as {method, pattern}, in registration
  // order; the HEAD that GET brings is listed after it.
  std::vector<std::pair<std::string, std::string>> routes() const;

 private:
  struct Segment {
    bool param = false;
    std::string text;  // literal text, or the parameter's name
  };
  struct Entry {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<std::pair<std::string, std::size_t>> methods;  // in registration order
    bool guarded = false;
  };

  static std::vector<std::string_view> split(std::string_view path);

  std::vector<Entry> entries_;
};

// Percent-decodes a path segment ("+" stays as it is).
std::string percent_decode(std::string_view text);

}  // namespace ormelk::api
