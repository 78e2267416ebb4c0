/*
 * Reads one byte range of a transcript and checks that it is UTF-8. Opening, range check, reading
 * and decoding check run in that order, and the first failure is returned under the prefix of its
 * stage. Each read names its own position, so the descriptor's file offset plays no part.
 */
#include "ai/markers/message_bytes.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/text.hpp"
#include "platform/regular_file.hpp"

namespace ormelk::ai {
namespace {

std::string os_text(int err) { return std::system_category().message(err); }

Outcome<std::string> read_range(const platform::RegularFile& file, std::int64_t offset,
                                std::int64_t length) {
  using R = Outcome<std::string>;
  if (offset < 0) return R::fail("Failed to read: negative byte offset " + std::to_string(offset));
  if (length < 0) return R::fail("Failed to read: negative byte length " + std::to_string(length));
  const std::uint64_t size = file.size();
  // Both values are known to be non-negative here, so their unsigned sum cannot wrap. With a size
  // of 100, offset 90 and length 10 end at 100 and pass; length 20 ends at 110 and is refused.
  const auto end = static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(length);
  if (end > size) {
    return R::fail("Failed to read: unexpected end of file (the range ends at byte " +
                   std::to_string(end) + ", the file holds " + std::to_string(size) + ")");
  }
  std::string bytes(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pread may return fewer bytes than asked, so each round continues after the `done` bytes
    // already read. A length of 0 skips the loop and gives an empty text.
    const ssize_t n = ::pread(file.fd(), bytes.data() + done, bytes.size() - done,
                              static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return R::fail("Failed to read: " + os_text(errno));
    // Reached when the file shrank after its size was taken; without this exit the loop would
    // never advance.
    if (n == 0) return R::fail("Failed to read: unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

Outcome<std::string> read_message_bytes(const std::string& path, std::int64_t offset,
                                        std::int64_t length) {
  using R = Outcome<std::string>;
  platform::OpenedFile opened = platform::open_regular_file(path);
  if (opened.not_regular)
    return R::fail(std::string("Failed to open file: ") + platform::kNotRegularFile);
  if (!opened) return R::fail("Failed to open file: " + os_text(opened.error));
  R bytes = read_range(*opened.file, offset, length);
  if (!bytes.ok()) return bytes;
  // Only the range itself is examined, so one that begins or ends inside a multi-byte character
  // fails even when the file as a whole is well formed.
  if (auto bad = base::first_invalid_utf8(bytes.value())) {
    return R::fail("Failed to decode UTF-8: invalid UTF-8 sequence at byte " +
                   std::to_string(*bad));
  }
  return bytes;
}

}  // namespace ormelk::ai
