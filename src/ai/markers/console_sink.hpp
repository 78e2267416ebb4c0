// Where marker detection writes its console lines ("[markers] ..."). They
// bypass the structured logger; production writes them to the process's
// standard output or standard error, tests collect them.
#pragma once

#include <functional>
#include <string_view>

namespace ormelk::ai {

enum class ConsoleStream { Out, Err };

// Receives one line without its line break. Called from any thread.
using ConsoleSink = std::function<void(ConsoleStream, std::string_view line)>;

// Writes each line and a line break to stdout or stderr in one call.
ConsoleSink process_console();

}  // namespace ormelk::ai
