#include "api/routes/session_files.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "base/error.hpp"
#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "platform/regular_file.hpp"

namespace ormelk::api {
namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

ContentRange failed(std::string text) { return {ContentRange::Kind::Failed, std::move(text)}; }

// pread until `size` bytes are in or the file ends; the number read, or -1
// with errno set.
ssize_t read_fully(int fd, char* data, std::size_t size, off_t offset) {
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

}  // namespace

std::optional<std::string> utf8_fault(std::string_view bytes) {
  const std::optional<base::Utf8Fault> fault = base::first_utf8_fault(bytes);
  if (!fault) return std::nullopt;
  if (fault->cut_short) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault->position);
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length,
                     fault->position);
}

ContentRange read_content_range(const db::MessageLocation& location) {
  platform::OpenedFile opened = platform::open_regular_file(location.file_path);
  if (opened.not_regular) return failed(platform::kNotRegularFile);
  if (!opened) return failed(os_error(opened.error));
  if (location.byte_offset < 0) return failed(os_error(EINVAL));
  if (location.byte_length < 0) return {ContentRange::Kind::NoResult, {}};
  if (location.byte_length == 0) return {ContentRange::Kind::Text, {}};

  const auto size = static_cast<std::int64_t>(opened.file->size());
  if (location.byte_offset > size || location.byte_length > size - location.byte_offset) {
    return failed("failed to fill whole buffer");
  }
  std::string buffer(static_cast<std::size_t>(location.byte_length), '\0');
  ssize_t got = read_fully(opened.file->fd(), buffer.data(), buffer.size(),
                           static_cast<off_t>(location.byte_offset));
  if (got < 0) return failed(os_error(errno));
  if (static_cast<std::size_t>(got) < buffer.size()) return failed("failed to fill whole buffer");
  if (auto fault = utf8_fault(buffer)) return failed(*fault);
  return {ContentRange::Kind::Text, std::move(buffer)};
}

namespace {

void append_number(std::string& out, std::int64_t value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}

// Where a part of `text` may end so that it ends on a character boundary:
// the size, or the start of a multi-byte sequence cut by the end.
std::size_t whole_characters(std::string_view text) {
  std::size_t lead = text.size();
  for (std::size_t back = 0; back < 3 && lead > 0; ++back) {
    const auto byte = static_cast<unsigned char>(text[lead - 1]);
    if ((byte & 0xC0) != 0x80) break;
    --lead;
  }
  if (lead == 0) return text.size();
  const auto byte = static_cast<unsigned char>(text[lead - 1]);
  const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  return lead - 1 + length > text.size() ? lead - 1 : text.size();
}

}  // namespace

TranscriptLinesWriter::TranscriptLinesWriter(const platform::RegularFile& file, std::int64_t offset,
                                             std::optional<std::uint64_t> end, std::size_t window)
    : file_(file),
      end_(end.value_or(file.size())),
      end_known_(end.has_value()),
      window_size_(std::max<std::size_t>(window, 4)),
      pos_(offset > 0 ? static_cast<std::uint64_t>(offset) : 0) {}

// Makes the window hold the bytes from `pos` on; false when there are none
// (the end, or the file ended early).
bool TranscriptLinesWriter::fill(std::uint64_t pos) {
  if (pos >= window_pos_ && pos < window_pos_ + window_.size()) return true;
  window_.clear();
  window_pos_ = pos;
  if (pos >= end_) return false;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - pos, window_size_));
  const std::size_t got = file_.append_range(window_, pos, want);
  if (got < want && !end_known_) end_ = pos + got;  // shrank since opening
  return got > 0;
}

// Finds where the line at pos_ ends and writes its head (or the end of the
// list when the file ended there); false when the file ends before `end`.
bool TranscriptLinesWriter::start_line(std::string& out) {
  std::uint64_t scan = pos_;
  std::uint64_t newline = 0;
  bool found = false;
  while (scan < end_ && fill(scan)) {
    const char* begin = window_.data() + (scan - window_pos_);
    const std::size_t left = window_.size() - (scan - window_pos_);
    if (const void* at = std::memchr(begin, '\n', left)) {
      newline = scan + static_cast<std::uint64_t>(static_cast<const char*>(at) - begin);
      found = true;
      break;
    }
    scan += left;
  }
  if (!found) {
    if (scan < end_) return false;
    newline = end_;
    if (newline <= pos_) {  // the file shrank to this line's start
      out += "]}";
      stage_ = Stage::Done;
      return true;
    }
  }
  text_end_ = newline;
  if (found && newline > pos_) {
    if (!fill(newline - 1)) return false;
    if (window_[newline - 1 - window_pos_] == '\r') --text_end_;
  }
  next_line_ = newline + 1;
  if (line_number_ > 0) out += ',';
  out += "{\"byte_length\":";
  append_number(out, static_cast<std::int64_t>(newline - pos_ + 1));
  out += ",\"byte_offset\":";
  append_number(out, static_cast<std::int64_t>(pos_));
  out += ",\"content\":\"";
  ++line_number_;
  stage_ = Stage::Content;
  return true;
}

// Writes the current line's content from pos_ until it is done or `out`
// holds `budget` bytes; false on a read failure or invalid UTF-8.
bool TranscriptLinesWriter::write_content(std::string& out, std::size_t budget) {
  while (pos_ < text_end_) {
    if (!fill(pos_)) return false;
    const std::size_t at = static_cast<std::size_t>(pos_ - window_pos_);
    const std::size_t span =
        static_cast<std::size_t>(std::min<std::uint64_t>(text_end_ - pos_, window_.size() - at));
    std::string_view part(window_.data() + at, span);
    // A character cut by the window's end waits for the next window.
    if (pos_ + span < text_end_) {
      const std::size_t whole = whole_characters(part);
      if (whole == 0) {
        // The window ends inside the character at pos_: read on from it.
        if (window_pos_ == pos_) return false;
        window_.clear();
        continue;
      }
      part = part.substr(0, whole);
    }
    if (!base::append_json_string_part(out, part)) return false;
    pos_ += part.size();
    if (out.size() >= budget && pos_ < text_end_) return true;
  }
  out += "\",\"line_number\":";
  append_number(out, line_number_);
  out += '}';
  pos_ = next_line_;
  stage_ = Stage::Line;
  return true;
}

TranscriptLinesWriter::Outcome TranscriptLinesWriter::write(std::string& out, std::size_t budget) {
  Outcome outcome = Outcome::More;
  try {
    while (outcome == Outcome::More && (out.size() < budget || stage_ == Stage::Done)) {
      switch (stage_) {
        case Stage::Start:
          out += "{\"file_size\":";
          append_number(out, static_cast<std::int64_t>(file_.size()));
          out += ",\"lines\":[";
          stage_ = Stage::Line;
          break;
        case Stage::Line:
          if (pos_ >= end_) {
            out += "]}";
            stage_ = Stage::Done;
          } else if (!start_line(out)) {
            outcome = Outcome::Failed;
          }
          break;
        case Stage::Content:
          if (!write_content(out, budget)) outcome = Outcome::Failed;
          break;
        case Stage::Done:
          outcome = Outcome::Done;
          break;
      }
    }
  } catch (const base::ServiceError&) {
    outcome = Outcome::Failed;
  }
  std::string().swap(window_);
  window_pos_ = 0;
  return outcome;
}

std::optional<TranscriptLinesBody> prepare_transcript_lines(const std::string& path,
                                                            std::int64_t offset,
                                                            std::size_t whole_limit) {
  platform::OpenedFile opened = platform::open_regular_file(path);
  if (!opened) return std::nullopt;
  TranscriptLinesBody body;
  body.file = std::make_shared<const platform::RegularFile>(std::move(*opened.file));
  body.offset = offset;
  TranscriptLinesWriter writer(*body.file, offset);
  std::string text;
  std::uint64_t measured = 0;
  for (;;) {
    const TranscriptLinesWriter::Outcome outcome = writer.write(text, text.size() + 64 * 1024);
    if (outcome == TranscriptLinesWriter::Outcome::Failed) return std::nullopt;
    if (outcome == TranscriptLinesWriter::Outcome::Done) break;
    if (measured + text.size() > whole_limit) {
      // Too large to keep: only its size counts.
      measured += text.size();
      text.clear();
    }
  }
  body.end = writer.end();
  body.size = measured + text.size();
  if (measured == 0 && text.size() <= whole_limit) body.whole = std::move(text);
  return body;
}

}  // namespace ormelk::api
