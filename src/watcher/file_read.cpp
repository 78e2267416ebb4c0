/*
 * Opens a transcript and reads it from the one descriptor, as a single string or through a cursor
 * that yields piece after piece. Opening reports failure as a value, and open_transcript turns
 * that value into an exception. Errors while reading are rethrown with the path in front.
 */
#include "watcher/file_read.hpp"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"

namespace ormelk::watcher {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_read(const fs::path& path, const base::ServiceError& e) {
  throw base::ServiceError::io_text(fmt::format("{}: {}", base::path_to_text(path), e.detail()));
}

}  // namespace

OpenTranscript try_open_transcript(const fs::path& path) {
  platform::OpenedFile opened = platform::open_regular_file(path);
  if (!opened) return {nullptr, opened.not_regular, opened.error};
  return {std::make_shared<const platform::RegularFile>(std::move(*opened.file)), false, 0};
}

SharedFile open_transcript(const fs::path& path) {
  OpenTranscript opened = try_open_transcript(path);
  // A path that is not a regular file also comes back without a file, so this test must run first
  // or the refusal would be told as an errno.
  if (opened.not_regular) throw base::ServiceError::io_text(platform::kNotRegularFile);
  if (!opened.file) throw base::ServiceError::io_errno(opened.error, base::path_to_text(path));
  return std::move(opened.file);
}

std::string read_transcript_bytes(const platform::RegularFile& file, const fs::path& path,
                                  std::uint64_t offset) {
  std::string bytes;
  try {
    bytes = file.read_to_size(offset);
  } catch (const base::ServiceError& e) {
    fail_read(path, e);
  }
  const std::size_t lf = bytes.rfind('\n');
  // For "ab\ncd" the feed is at 2, so terminated is 3 and only "cd" is tested. Without a feed the
  // whole text is the tail.
  const std::size_t terminated = lf == std::string::npos ? 0 : lf + 1;
  if (!base::is_valid_utf8(std::string_view(bytes).substr(terminated))) bytes.resize(terminated);
  return bytes;
}

std::string read_transcript_bytes(const fs::path& path, std::uint64_t offset) {
  const SharedFile file = open_transcript(path);
  return read_transcript_bytes(*file, path, offset);
}

std::size_t TranscriptFileReader::read(std::string& out, std::size_t limit) {
  std::size_t n = 0;
  try {
    n = file_->append_range(out, start_ + position_, limit);
  } catch (const base::ServiceError& e) {
    fail_read(path_, e);
  }
  // Moves by the bytes really appended, so a short read continues at the right place.
  position_ += n;
  return n;
}

TranscriptLength transcript_length(const fs::path& path) {
  OpenTranscript opened = try_open_transcript(path);
  if (!opened.file) return {std::nullopt, opened.not_regular, opened.error};
  return {opened.file->size(), false, 0};
}

}  // namespace ormelk::watcher
