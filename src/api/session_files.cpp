/*
 * Reads byte ranges and lines out of a transcript file, and explains in words where bytes stop
 * being UTF-8. Both readers open the file through open_regular_file and work against the size
 * taken at opening. read_content_range checks its range, loops over pread, then passes the buffer
 * through utf8_fault, turning a problem into a ContentRange kind and text. read_transcript_lines
 * takes the rest of the file in one piece and splits it, answering nullopt on failure with no
 * reason given.
 */
#include "api/session_files.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/error.hpp"
#include "base/text.hpp"
#include "platform/regular_file.hpp"

namespace ormelk::api {
namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

ContentRange failed(std::string text) { return {ContentRange::Kind::Failed, std::move(text)}; }

// pread until `size` bytes are in or the file ends; the number read, or -1
// with errno set.
ssize_t read_fully(int fd, char* data, std::size_t size, off_t offset) {
  // pread may deliver fewer bytes than asked, so each round continues at offset + done. A signal
  // interruption is retried, and a return of 0 means the file ended, which leaves a short count
  // for the caller to notice.
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string> utf8_fault(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // Both texts report i, the index of the lead byte of the faulty sequence, not of the byte that
  // broke it.
  auto invalid = [&](std::size_t length) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, i);
  };
  auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // C0, C1 and F5 to FF can never start a sequence, and a continuation byte cannot either; all
    // of them end in invalid(1).
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
    } else {
      return invalid(1);
    }
    if (i + 1 >= n) return incomplete();
    const unsigned char second = s[i + 1];
    bool second_ok = continuation(second);
    // These four lead bytes narrow the second byte: E0 and F0 to keep out overlong forms, ED to
    // keep out surrogates, F4 to stay at or below U+10FFFF.
    if (b == 0xE0) second_ok = second >= 0xA0 && second <= 0xBF;
    if (b == 0xED) second_ok = second >= 0x80 && second <= 0x9F;
    if (b == 0xF0) second_ok = second >= 0x90 && second <= 0xBF;
    if (b == 0xF4) second_ok = second >= 0x80 && second <= 0x8F;
    if (!second_ok) return invalid(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      // k bytes were good before this one. E2 82 41 fails at k = 2 and gives "invalid utf-8
      // sequence of 2 bytes", while E2 82 at the end of the input is incomplete instead.
      if (!continuation(s[i + k])) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

ContentRange read_content_range(const db::MessageLocation& location) {
  platform::OpenedFile opened = platform::open_regular_file(location.file_path);
  if (opened.not_regular) return failed(platform::kNotRegularFile);
  if (!opened) return failed(os_error(opened.error));
  // The checks come after opening, so a file that cannot be opened is reported even for an empty
  // or negative length. A negative offset wins over a negative length.
  if (location.byte_offset < 0) return failed(os_error(EINVAL));
  if (location.byte_length < 0) return {ContentRange::Kind::NoResult, {}};
  if (location.byte_length == 0) return {ContentRange::Kind::Text, {}};

  const auto size = static_cast<std::int64_t>(opened.file->size());
  // Compared by subtraction because offset + length could overflow. With size 100, offset 90 and
  // length 20, 20 > 10 fails; the first test keeps the difference from going negative.
  if (location.byte_offset > size || location.byte_length > size - location.byte_offset) {
    return failed("failed to fill whole buffer");
  }
  std::string buffer(static_cast<std::size_t>(location.byte_length), '\0');
  ssize_t got = read_fully(opened.file->fd(), buffer.data(), buffer.size(),
                           static_cast<off_t>(location.byte_offset));
  if (got < 0) return failed(os_error(errno));
  // A file that shrank after its size was taken ends the read early and gets the same text as a
  // range past the end.
  if (static_cast<std::size_t>(got) < buffer.size()) return failed("failed to fill whole buffer");
  if (auto fault = utf8_fault(buffer)) return failed(*fault);
  return {ContentRange::Kind::Text, std::move(buffer)};
}

std::optional<TranscriptLines> read_transcript_lines(const std::string& path, std::int64_t offset) {
  platform::OpenedFile opened = platform::open_regular_file(path);
  if (!opened) return std::nullopt;
  TranscriptLines result;
  result.file_size = static_cast<std::int64_t>(opened.file->size());
  // At or past the end there is nothing to read; no position arithmetic
  // happens on such an offset.
  const std::int64_t start = offset > 0 ? offset : 0;
  if (start >= result.file_size) return result;

  // The rest of the file up to the size it had at opening.
  std::string rest;
  try {
    rest = opened.file->read_to_size(static_cast<std::uint64_t>(start));
  } catch (const base::ServiceError&) {
    return std::nullopt;
  }
  // The whole remainder is checked at once, so an offset that lands inside a multi-byte character
  // yields nullopt rather than lines.
  if (!base::is_valid_utf8(rest)) return std::nullopt;

  std::int64_t running = start;
  std::int64_t number = 1;
  std::size_t begin = 0;
  while (begin < rest.size()) {
    std::size_t newline = rest.find('\n', begin);
    std::size_t end = newline == std::string::npos ? rest.size() : newline;
    std::size_t text_end = end;
    // The text_end > begin test keeps an empty line from looking at the byte before it. A "\r" at
    // the end of an unterminated last line stays in the content.
    if (newline != std::string::npos && text_end > begin && rest[text_end - 1] == '\r') {
      --text_end;
    }
    TranscriptLine line;
    line.content = rest.substr(begin, text_end - begin);
    line.byte_offset = running;
    // The line's bytes in the file; an unterminated last line counts one for
    // the line feed it lacks.
    line.byte_length = static_cast<std::int64_t>(end - begin) + 1;
    line.line_number = number++;
    // From start 10, "ab\r\ncd" gives "ab" at 10 with length 4, then "cd" at 14 with length 3.
    running += line.byte_length;
    result.lines.push_back(std::move(line));
    // Steps over the line feed. A file ending in "\n" therefore gets no extra empty line, and an
    // unterminated last line puts begin past the end and stops the loop.
    begin = end + 1;
  }
  return result;
}

}  // namespace ormelk::api
