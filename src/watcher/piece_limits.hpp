// When a full parse reads a transcript in pieces instead of whole, and how
// large a piece is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ormelk::watcher {

// Transcripts longer than this are parsed and stored piece by piece.
inline constexpr std::uint64_t kWholeParseLimit = 64ull << 20;
// The bytes read per piece.
inline constexpr std::size_t kPieceBytes = 8u << 20;

struct PieceLimits {
  // A transcript with more bytes than this is read in pieces (with the
  // database store only).
  std::uint64_t whole_parse_limit = kWholeParseLimit;
  std::size_t piece_bytes = kPieceBytes;
};

}  // namespace ormelk::watcher
