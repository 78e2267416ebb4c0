// Result limits as the searches use them: scaled without overflow and
// clamped to what SQLite's LIMIT takes.
#pragma once

#include <cstdint>
#include <limits>

namespace ormelk::search {

// The largest LIMIT a statement is given (SQLite reads LIMIT as a signed
// 64-bit integer).
inline constexpr std::uint64_t kMaxSqlLimit =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// `limit` × `factor`, saturating at kMaxSqlLimit (the candidate pools are
// three, the tag-filtered context searches five times the limit).
constexpr std::uint64_t scaled_limit(std::uint64_t limit, std::uint64_t factor) noexcept {
  if (factor != 0 && limit > kMaxSqlLimit / factor) return kMaxSqlLimit;
  return limit * factor;
}

// `limit` as it is written into a statement's LIMIT clause.
constexpr std::uint64_t sql_limit(std::uint64_t limit) noexcept {
  return limit < kMaxSqlLimit ? limit : kMaxSqlLimit;
}

}  // namespace ormelk::search
