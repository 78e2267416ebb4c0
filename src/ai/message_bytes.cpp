/*
 * Fetches an exact byte range of a file as text. read_message_bytes opens the file, read_range
 * checks the range against the file's size and fills a buffer, and the result is then checked as
 * UTF-8. It is all or nothing: a range that cannot be read in full gives an error, not a shorter
 * text.
 */
#include "ai/message_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/text.hpp"

namespace ormelk::ai {
namespace {

std::string os_text(int err) { return std::system_category().message(err); }

// Closes the descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Outcome<std::string> read_range(int fd, std::int64_t offset, std::int64_t length) {
  using R = Outcome<std::string>;
  // Both signs are checked before the casts to unsigned below, where a negative value would turn
  // into a huge one.
  if (offset < 0) return R::fail("Failed to read: negative byte offset " + std::to_string(offset));
  if (length < 0) return R::fail("Failed to read: negative byte length " + std::to_string(length));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return R::fail("Failed to seek: " + os_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
  // Two non-negative 64-bit signed values cannot overflow the unsigned sum.
  const auto end = static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(length);
  // Checked before the buffer is allocated, so an oversized length costs no memory. In a file of
  // 100 bytes, offset 90 with length 10 passes and with length 11 fails.
  if (end > size) {
    return R::fail("Failed to read: unexpected end of file (the range ends at byte " +
                   std::to_string(end) + ", the file holds " + std::to_string(size) + ")");
  }
  std::string bytes(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  // pread may deliver less than asked, so it is repeated from where it stopped; a length of 0
  // skips the loop and gives an empty string.
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done,
                              static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return R::fail("Failed to read: " + os_text(errno));
    // Reached when the file shrinks after the size check; without it the loop would not end.
    if (n == 0) return R::fail("Failed to read: unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

Outcome<std::string> read_message_bytes(const std::string& path, std::int64_t offset,
                                        std::int64_t length) {
  using R = Outcome<std::string>;
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return R::fail("Failed to open file: " + os_text(errno));
  R bytes = read_range(file.fd, offset, length);
  if (!bytes.ok()) return bytes;
  // A range that cuts through a multi-byte character fails here. The reported position counts from
  // the start of the range, not of the file.
  if (auto bad = base::first_invalid_utf8(bytes.value())) {
    return R::fail("Failed to decode UTF-8: invalid UTF-8 sequence at byte " +
                   std::to_string(*bad));
  }
  return bytes;
}

}  // namespace ormelk::ai
