// Reading the transcript bytes behind the session routes: one message's
// byte range, and the file's lines from a position on as the JSON body that
// answers them. Blocking; run on the blocking pool. The files are opened read-only as
// open_regular_file() does (never waiting, no symbolic link followed, regular files only) and used
// as stored (no "~" expansion, no watch-root check).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/session_queries.hpp"
#include "platform/regular_file.hpp"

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

// The body of the transcript lines answer, {"file_size":...,"lines":[...]},
// written from the file a part at a time: every line from `offset` (a
// negative one reads from 0) up to `end`, each as {"byte_length",
// "byte_offset","content","line_number"} in the form of every other JSON
// body, with positions that stay true on LF and CRLF files (the line end is
// counted, "\r" dropped from the content only before "\n"; an unterminated
// last line counts one byte for its missing line feed). Lines of any length
// are written in parts; no file bytes are held between calls. Blocking.
class TranscriptLinesWriter {
 public:
  enum class Outcome { More, Done, Failed };

  // With no `end`, reading stops at the file's size at opening, or earlier
  // where the file now ends; with one (an earlier pass's end()), a file that
  // ends before it fails the body. `window`: bytes read at a time.
  TranscriptLinesWriter(const platform::RegularFile& file, std::int64_t offset,
                        std::optional<std::uint64_t> end = std::nullopt,
                        std::size_t window = 64 * 1024);

  // Appends the next part of the body to `out` until `out` holds at least
  // `budget` bytes or the body is complete. Failed: a read failed, the
  // bytes are not valid UTF-8, or the file ended before `end`.
  Outcome write(std::string& out, std::size_t budget);

  std::uint64_t end() const { return end_; }

 private:
  bool fill(std::uint64_t pos);
  bool start_line(std::string& out);
  bool write_content(std::string& out, std::size_t budget);

  const platform::RegularFile& file_;
  std::uint64_t end_;
  bool end_known_;
  std::size_t window_size_;
  std::string window_;  // file bytes from window_pos_, only during write()
  std::uint64_t window_pos_ = 0;
  enum class Stage { Start, Line, Content, Done } stage_ = Stage::Start;
  std::uint64_t pos_;            // next file byte to write
  std::uint64_t text_end_ = 0;   // end of the current line's content
  std::uint64_t next_line_ = 0;  // where the line after it starts
  std::int64_t line_number_ = 0;
};

// A transcript lines body ready to be sent: whole when it is small, else
// measured by a full pass and kept as the open file and the end that pass
// found, to be written again as it is sent.
struct TranscriptLinesBody {
  std::shared_ptr<const platform::RegularFile> file;
  std::int64_t offset = 0;
  std::uint64_t end = 0;
  std::uint64_t size = 0;            // bytes of the body
  std::optional<std::string> whole;  // the body, when at most the whole limit
};

// Opens `path` and writes its body once. None when the file cannot be opened
// or read, is not a regular file, or the bytes are not valid UTF-8.
std::optional<TranscriptLinesBody> prepare_transcript_lines(const std::string& path,
                                                            std::int64_t offset,
                                                            std::size_t whole_limit);

// None for valid UTF-8, else the text of the first fault: "invalid utf-8
// sequence of {n} bytes from index {i}" or "incomplete utf-8 byte sequence
// from index {i}".
std::optional<std::string> utf8_fault(std::string_view bytes);

}  // namespace ormelk::api
