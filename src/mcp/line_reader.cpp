/*
 * Cuts a descriptor's byte stream into lines: next() scans the buffer for a line feed, collects
 * the pieces and calls fill() whenever the buffer is used up. Bytes after a line feed stay
 * buffered for the following call, so other code must not read the same descriptor in between.
 */
#include "mcp/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/error.hpp"
#include "base/text.hpp"

namespace ormelk::mcp {
namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

[[noreturn]] void read_failed(std::string_view why) {
  throw base::ServiceError::api("Failed to read line: " + std::string(why));
}

}  // namespace

LineReader::LineReader(int fd, std::size_t max_line)
    : fd_(fd), max_line_(max_line), buffer_(kBufferBytes) {}

bool LineReader::fill() {
  begin_ = 0;
  end_ = 0;
  while (true) {
    ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) return false;
    // A signal interrupted the read before any data came, so it is tried again.
    if (errno == EINTR) continue;
    read_failed(std::system_category().message(errno));
  }
}

LineReader::Next LineReader::next() {
  std::string line;
  bool too_long = false;
  bool any = false;
  while (true) {
    if (begin_ == end_ && !fill()) {
      if (!any) return {Status::End, {}};
      break;  // a last line without a line feed
    }
    any = true;
    const char* start = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const void* lf = std::memchr(start, '\n', available);
    const std::size_t take =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : available;
    if (!too_long) {
      // With a cap of 10, 8 bytes held and 5 more to take, 13 is too long. A carriage return
      // counts here, as it is removed later.
      if (line.size() + take > max_line_) {
        too_long = true;
        // Swapping with an empty string releases the memory, which clear() need not do.
        std::string().swap(line);
      } else {
        line.append(start, take);
      }
    }
    begin_ += take;
    if (lf) {
      ++begin_;
      break;
    }
  }
  if (too_long) return {Status::TooLong, {}};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Checked on the whole line, since a multi-byte character may be split between two fills.
  if (auto bad = base::first_invalid_utf8(line)) return {Status::NotUtf8, {}, *bad};
  return {Status::Line, std::move(line)};
}

}  // namespace ormelk::mcp
