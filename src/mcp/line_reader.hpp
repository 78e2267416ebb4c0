// Line-by-line reading of the MCP client's requests from a descriptor.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ormelk::mcp {

// Longest request line the server reads; a longer one is skipped up to its
// line feed without being held in memory.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

// Reads lines from a descriptor it does not own, through a buffer of its own.
// A line ends at a line feed (removed, and a carriage return before it too)
// or at the end of input (taken whole). Blocks; for the MCP thread only.
class LineReader {
 public:
  enum class Status { Line, TooLong, NotUtf8, End };
  struct Next {
    Status status = Status::End;
    std::string line;          // Status::Line only
    std::size_t bad_byte = 0;  // Status::NotUtf8: where the first bad sequence starts
  };

  explicit LineReader(int fd, std::size_t max_line = kMaxLineBytes);

  // The next line, TooLong for a line above the cap (its bytes are dropped
  // through its line feed), NotUtf8 for a line that is not valid UTF-8 (the
  // line is dropped, the reader stays at the next one), or End once the
  // input is exhausted. Throws ServiceError (Api) "Failed to read line: {}"
  // when reading fails.
  Next next();

 private:
  // Refills the buffer; false at the end of input.
  bool fill();

  int fd_;
  std::size_t max_line_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace ormelk::mcp
