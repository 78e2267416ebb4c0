// When a full parse reads a transcript in pieces instead of whole, and how
// large a piece is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ormelk::watcher {

// The bytes read per piece.
inline constexpr std::size_t kPieceBytes = 8u << 20;
// Transcripts longer than this are parsed and stored piece by piece: a whole
// parse holds the text and every record at once, several times the file.
// Lines longer than a piece then always go the piecewise way, which holds
// about twice the longest line.
inline constexpr std::uint64_t kWholeParseLimit = kPieceBytes;

struct PieceLimits {
  // A transcript with more bytes than this is read in pieces.
  std::uint64_t whole_parse_limit = kWholeParseLimit;
  std::size_t piece_bytes = kPieceBytes;
};

}  // namespace ormelk::watcher
