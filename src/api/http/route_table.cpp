/*
 * Keeps patterns as lists of segments and finds the one that fits a path by a linear scan. add()
 * and match() cut their text with the same split(), so segment numbers on both sides correspond. A
 * match first settles the pattern, then looks for the method in it, which is how an unknown path
 * and an unsupported method are told apart.
 */
#include "api/http/route_table.hpp"

#include <stdexcept>

namespace ormelk::api {

const std::string* PathParams::find(std::string_view name) const {
  for (const auto& [key, value] : values_) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape is copied as it stands: "%2" and "%zz" stay unchanged.
    // Decoded output is not scanned again, so "%2541" becomes "%41" and not "A".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Needs a path that begins with "/"; both callers check this first. Empty segments are kept, so
// "/" gives one empty part and "/a/" gives "a" and "", which makes a trailing slash count. The
// parts point into the caller's text and must not outlive it.
std::vector<std::string_view> RouteTable::split(std::string_view path) {
  std::vector<std::string_view> parts;
  path.remove_prefix(1);  // leading "/"
  while (true) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

void RouteTable::add(std::string_view method, std::string_view pattern, std::size_t handler,
                     bool guarded) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::logic_error("route pattern must begin with /: " + std::string(pattern));
  }
  Entry* entry = nullptr;
  for (Entry& e : entries_) {
    // Patterns are compared as text, so "/a/:x" and "/a/:y" become two entries.
    if (e.pattern == pattern) entry = &e;
  }
  if (!entry) {
    Entry fresh;
    fresh.pattern = std::string(pattern);
    for (std::string_view part : split(pattern)) {
      Segment segment;
      segment.param = !part.empty() && part.front() == ':';
      segment.text = std::string(segment.param ? part.substr(1) : part);
      fresh.segments.push_back(std::move(segment));
    }
    fresh.guarded = guarded;
    entries_.push_back(std::move(fresh));
    entry = &entries_.back();
  }
  auto register_one = [&](std::string_view name) {
    for (const auto& [m, id] : entry->methods) {
      if (m == name) {
        throw std::logic_error("method registered twice on " + std::string(pattern));
      }
    }
    entry->methods.emplace_back(std::string(name), handler);
  };
  register_one(method);
  // HEAD takes a place in the method list under the same handler id, so adding HEAD to this
  // pattern afterwards throws.
  if (method == "GET") register_one("HEAD");
}

std::vector<std::pair<std::string, std::string>> RouteTable::routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Entry& e : entries_) {
    for (const auto& method : e.methods) out.emplace_back(method.first, e.pattern);
  }
  return out;
}

RouteTable::Match RouteTable::match(std::string_view method, std::string_view path) const {
  Match result;
  if (path.empty() || path.front() != '/') return result;
  std::vector<std::string_view> parts = split(path);

  const Entry* best = nullptr;
  std::size_t best_index = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (e.segments.size() != parts.size()) continue;
    bool ok = true;
    for (std::size_t s = 0; s < parts.size() && ok; ++s) {
      const Segment& seg = e.segments[s];
      // A parameter needs at least one character; literals are compared with the raw path, before
      // any percent-decoding.
      ok = seg.param ? !parts[s].empty() : seg.text == parts[s];
    }
    if (!ok) continue;
    if (best) {
      // Prefer a literal at the earliest segment where the two differ in kind.
      bool better = false;
      // For "/a/b", the pattern "/a/:x" beats "/:y/b" because they first differ in kind at segment
      // 0, where it has the literal. If the kinds agree throughout, the earlier registration
      // stays.
      for (std::size_t s = 0; s < parts.size(); ++s) {
        if (e.segments[s].param != best->segments[s].param) {
          better = !e.segments[s].param;
          break;
        }
      }
      if (!better) continue;
    }
    best = &e;
    best_index = i;
  }
  if (!best) return result;

  result.route = best_index;
  // Set before the method is looked up, so that the router can ask for the key ahead of a 405.
  result.guarded = best->guarded;
  for (std::size_t s = 0; s < parts.size(); ++s) {
    if (best->segments[s].param) {
      // Decoding after the split keeps "%2F" inside one parameter: "x%2Fy" yields "x/y" without
      // adding a segment.
      result.params.add(best->segments[s].text, percent_decode(parts[s]));
    }
  }
  for (const auto& [m, id] : best->methods) {
    if (m == method) {
      result.kind = Match::Kind::Found;
      result.handler = id;
      result.head_only = method == "HEAD";
      return result;
    }
  }
  result.kind = Match::Kind::MethodNotAllowed;
  for (const auto& [m, id] : best->methods) {
    if (!result.allow.empty()) result.allow += ',';
    result.allow += m;
  }
  return result;
}

}  // namespace ormelk::api
