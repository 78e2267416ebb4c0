#include "watcher/file_read.hpp"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "platform/regular_file.hpp"

namespace ormelk::watcher {
namespace fs = std::filesystem;

namespace {

platform::RegularFile open_transcript(const fs::path& path) {
  platform::OpenedFile opened = platform::open_regular_file(path);
  if (opened.not_regular) throw base::ServiceError::io_text(platform::kNotRegularFile);
  if (!opened) throw base::ServiceError::io_errno(opened.error, base::path_to_text(path));
  return std::move(*opened.file);
}

}  // namespace

std::string read_transcript_bytes(const fs::path& path, std::uint64_t offset) {
  const platform::RegularFile file = open_transcript(path);
  std::string bytes;
  try {
    bytes = file.read_to_size(offset);
  } catch (const base::ServiceError& e) {
    throw base::ServiceError::io_text(fmt::format("{}: {}", base::path_to_text(path), e.detail()));
  }
  const std::size_t lf = bytes.rfind('\n');
  const std::size_t terminated = lf == std::string::npos ? 0 : lf + 1;
  if (!base::is_valid_utf8(std::string_view(bytes).substr(terminated))) bytes.resize(terminated);
  return bytes;
}

std::size_t TranscriptFileReader::read(std::string& out, std::size_t limit) {
  if (!file_) file_.emplace(open_transcript(path_));
  std::size_t n = 0;
  try {
    n = file_->append_range(out, position_, limit);
  } catch (const base::ServiceError& e) {
    throw base::ServiceError::io_text(fmt::format("{}: {}", base::path_to_text(path_), e.detail()));
  }
  position_ += n;
  return n;
}

TranscriptLength transcript_length(const fs::path& path) {
  platform::OpenedFile opened = platform::open_regular_file(path);
  if (!opened) return {std::nullopt, opened.not_regular, opened.error};
  return {opened.file->size(), false, 0};
}

}  // namespace ormelk::watcher
