// Pages of in-memory lists (internal to the store folder).
#pragma once

#include <cstdint>
#include <iterator>
#include <vector>

namespace ormelk::store {

// Skips `offset` items and takes at most `limit`, both read as unsigned
// counts (so a negative limit takes everything).
template <class T>
std::vector<T> cut_page(std::vector<T> all, std::int64_t offset, std::int64_t limit) {
  const auto skip = static_cast<std::uint64_t>(offset);
  const auto take = static_cast<std::uint64_t>(limit);
  std::vector<T> page;
  if (skip >= all.size()) return page;
  const std::uint64_t left = all.size() - skip;
  const std::uint64_t count = take < left ? take : left;
  auto first = all.begin() + static_cast<std::ptrdiff_t>(skip);
  page.assign(std::make_move_iterator(first),
              std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));
  return page;
}

}  // namespace ormelk::store
