/*
 * Opens a file that another program may be changing, and reads it by position. open_regular_file
 * judges the open descriptor rather than the path, so the file checked is the file read. The size
 * taken then bounds both readers, which use pread and so leave no shared file position behind.
 */
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error.hpp"

namespace ormelk::platform {

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RegularFile::read_to_size(std::uint64_t offset) const {
  std::string bytes;
  // Also keeps the unsigned subtraction below from wrapping round.
  if (offset >= size_) return bytes;
  bytes.resize(static_cast<std::size_t>(size_ - offset));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Asks for at most 1 MiB at a time; pread may give less, so the loop goes on from done.
    const std::size_t want = std::min<std::size_t>(bytes.size() - done, 1 << 20);
    const ssize_t n = ::pread(fd_, bytes.data() + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::ServiceError::io_errno(errno);
    }
    if (n == 0) break;  // shrank since opening
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

std::size_t RegularFile::append_range(std::string& out, std::uint64_t offset,
                                      std::size_t limit) const {
  if (offset >= size_) return 0;
  // With size 100, offset 90 and limit 64, want is 10.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - offset, limit));
  const std::size_t start = out.size();
  out.resize(start + want);
  std::size_t done = 0;
  while (done < want) {
    const ssize_t n =
        ::pread(fd_, out.data() + start + done, std::min<std::size_t>(want - done, 1 << 20),
                static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Takes the unfilled tail off again, so a caller that catches the error finds out as it was.
      out.resize(start);
      throw base::ServiceError::io_errno(errno);
    }
    if (n == 0) break;  // shrank since opening
    done += static_cast<std::size_t>(n);
  }
  out.resize(start + done);
  return done;
}

OpenedFile open_regular_file(const std::filesystem::path& path) {
  OpenedFile out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    // O_NOFOLLOW refuses a symbolic link with ELOOP.
    if (out.error == ELOOP) {
      // ELOOP can also come from a loop of links among the parent folders. Only a link at the path
      // itself is reported as not_regular; otherwise the errno stays.
      struct stat link {};
      if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        out.error = 0;
        out.not_regular = true;
      }
    }
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may change errno.
    out.error = errno;
    ::close(fd);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    out.not_regular = true;
    return out;
  }
  // From here the RegularFile owns fd; the failure paths above had to close it themselves.
  out.file.emplace(fd, static_cast<std::uint64_t>(st.st_size));
  return out;
}

}  // namespace ormelk::platform
