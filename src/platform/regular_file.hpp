// Opening files that this service reads while other programs own them (the
// transcripts). Whatever stands in a file's place, opening never waits (a
// FIFO cannot hold a thread in open()), a symbolic link as the last path
// component is not followed, and only a regular file is accepted. Reads stop
// at the size the open descriptor reported, so no file can make a reader
// read without end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ormelk::platform {

// An open regular file, read-only, with its size at opening. Owns the
// descriptor.
class RegularFile {
 public:
  RegularFile(int fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}
  RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const noexcept { return fd_; }
  std::uint64_t size() const noexcept { return size_; }

  // The bytes from `offset` up to size(); fewer when the file shrank since
  // it was opened, none at or past size(). Throws ServiceError (Io) with the
  // system's text when a read fails.
  std::string read_to_size(std::uint64_t offset) const;

  // Appends the bytes from `offset`, at most `limit` and never past size(),
  // to `out`; gives how many were appended (fewer when the file shrank).
  // Throws like read_to_size.
  std::size_t append_range(std::string& out, std::uint64_t offset, std::size_t limit) const;

 private:
  int fd_;
  std::uint64_t size_;
};

// The outcome of open_regular_file: the file, or why there is none.
struct OpenedFile {
  std::optional<RegularFile> file;
  int error = 0;             // errno of a failed open or fstat
  bool not_regular = false;  // a FIFO, device, socket, folder or symbolic link

  explicit operator bool() const noexcept { return file.has_value(); }
};

// Opens `path` for reading without locking it against its writer
// (O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC) and checks with fstat that
// it is a regular file.
OpenedFile open_regular_file(const std::filesystem::path& path);

// "not a regular file": the text callers give for a refused file.
inline constexpr const char* kNotRegularFile = "not a regular file";

}  // namespace ormelk::platform
