// Reading the transcript bytes behind the session routes: one message's
// byte range, and the file's lines from a position on. Blocking; run on the
// blocking pool. The files are opened read-only as open_regular_file() does
// (never waiting, no symbolic link followed, regular files only) and used as
// stored (no "~" expansion, no watch-root check).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/session_queries.hpp"

namespace ormelk::api {

// Outcome of read_content_range: the range's text, an I/O failure text
// ("No such file or directory (os error 2)", "failed to fill whole buffer",
// "invalid utf-8 sequence of 1 bytes from index 3", ...), or no result for a
// negative length.
struct ContentRange {
  enum class Kind { Text, Failed, NoResult };
  Kind kind = Kind::Text;
  std::string text;
};

// Reads exactly `byte_length` bytes at `byte_offset`. The range is checked
// against the file's size before anything is allocated.
ContentRange read_content_range(const db::MessageLocation& location);

struct TranscriptLine {
  std::string content;  // without "\n" and a "\r" right before it
  std::int64_t byte_offset = 0;
  std::int64_t byte_length = 0;  // bytes the line takes in the file, line end included
  std::int64_t line_number = 0;  // 1 for the first line read
};

struct TranscriptLines {
  std::int64_t file_size = 0;  // at opening
  std::vector<TranscriptLine> lines;
};

// Every line from `offset` (a negative one reads from 0) to the file's size
// at opening, with positions that stay true on LF and CRLF files (an
// unterminated last line counts one byte for its missing line feed); no
// lines for an offset at or past that size. None when the file cannot be
// opened or read, is not a regular file, or the bytes are not valid UTF-8.
std::optional<TranscriptLines> read_transcript_lines(const std::string& path, std::int64_t offset);

// None for valid UTF-8, else the text of the first fault: "invalid utf-8
// sequence of {n} bytes from index {i}" or "incomplete utf-8 byte sequence
// from index {i}".
std::optional<std::string> utf8_fault(std::string_view bytes);

}  // namespace ormelk::api
