/*
 * Builds a sink that hands text and line break to a single fwrite, so concurrent lines stay whole,
 * then flushes.
 */
#include "ai/markers/console_sink.hpp"

#include <cstdio>
#include <string>

namespace ormelk::ai {

ConsoleSink process_console() {
  return [](ConsoleStream stream, std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::FILE* out = stream == ConsoleStream::Out ? stdout : stderr;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  };
}

}  // namespace ormelk::ai
