#include "base/log.hpp"

#include <cstdio>

namespace ormelk::base {

// Placeholder sink until the logging set-up lands: info and above to stderr.
bool log_enabled(LogLevel level, std::string_view) { return level >= LogLevel::Info; }

void log_write(LogLevel level, std::string_view target, std::string_view message) {
  static const char* names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  std::fprintf(stderr, "%s %.*s: %.*s\n", names[static_cast<int>(level)],
               static_cast<int>(target.size()), target.data(), static_cast<int>(message.size()),
               message.data());
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace ormelk::base
