#include "watcher/file_read.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/regular_file.hpp"

namespace ormelk::watcher {
namespace fs = std::filesystem;

std::string read_transcript_bytes(const fs::path& path, std::uint64_t offset) {
  platform::OpenedFile opened = platform::open_regular_file(path);
  if (opened.not_regular) throw base::ServiceError::io_text(platform::kNotRegularFile);
  if (!opened) throw base::ServiceError::io_errno(opened.error, base::path_to_text(path));
  std::string bytes;
  try {
    bytes = opened.file->read_to_size(offset);
  } catch (const base::ServiceError& e) {
    throw base::ServiceError::io_text(fmt::format("{}: {}", base::path_to_text(path), e.detail()));
  }
  const std::size_t lf = bytes.rfind('\n');
  const std::size_t terminated = lf == std::string::npos ? 0 : lf + 1;
  if (!base::is_valid_utf8(std::string_view(bytes).substr(0, terminated))) {
    throw base::ServiceError::io_text("stream did not contain valid UTF-8");
  }
  if (!base::is_valid_utf8(std::string_view(bytes).substr(terminated))) bytes.resize(terminated);
  return bytes;
}

FileStamp file_modified_rfc3339(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  using namespace std::chrono;
  base::UtcTime mtime{seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)};
  return {static_cast<std::uint64_t>(st.st_size), base::format_rfc3339(mtime)};
}

TranscriptLength transcript_length(const fs::path& path) {
  platform::OpenedFile opened = platform::open_regular_file(path);
  if (!opened) return {std::nullopt, opened.not_regular};
  return {opened.file->size(), false};
}

}  // namespace ormelk::watcher
