#include "watcher/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/text.hpp"

namespace ormelk::watcher {
namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string read_transcript_bytes(const fs::path& path, std::uint64_t offset) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw base::ServiceError::io_errno(errno, base::path_to_text(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    throw base::ServiceError::io_errno(errno, base::path_to_text(path));
  }
  std::string bytes;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The size only sizes the first allocation; bytes appended meanwhile are
  // read as well.
  if (size > offset) bytes.reserve(static_cast<std::size_t>(size - offset));
  char buf[64 * 1024];
  auto pos = static_cast<off_t>(offset);
  for (;;) {
    ssize_t n = ::pread(fd.get(), buf, sizeof buf, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::ServiceError::io_errno(errno, base::path_to_text(path));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    pos += n;
  }
  const std::size_t lf = bytes.rfind('\n');
  const std::size_t terminated = lf == std::string::npos ? 0 : lf + 1;
  if (!base::is_valid_utf8(std::string_view(bytes).substr(0, terminated))) {
    throw base::ServiceError::io_text("stream did not contain valid UTF-8");
  }
  if (!base::is_valid_utf8(std::string_view(bytes).substr(terminated))) bytes.resize(terminated);
  return bytes;
}

}  // namespace ormelk::watcher
