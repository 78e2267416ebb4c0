#include "api/http/h2/stream_table.hpp"

#include <algorithm>

namespace ormelk::api::h2 {

namespace {
// How many resets, and ranges of skipped ids, are remembered.
constexpr std::size_t kKept = 64;
}  // namespace

Stream& StreamTable::open(std::int32_t id, boost::asio::any_io_executor executor) {
  auto stream = std::make_unique<Stream>(StreamRef{id, ++serial_}, std::move(executor));
  Stream& opened = *stream;
  streams_[id] = std::move(stream);
  begun(id);
  return opened;
}

Stream* StreamTable::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

Stream* StreamTable::find(StreamRef ref) {
  Stream* stream = find(ref.id);
  return stream && stream->ref().serial == ref.serial ? stream : nullptr;
}

std::unique_ptr<Stream> StreamTable::take(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  std::unique_ptr<Stream> stream = std::move(it->second);
  streams_.erase(it);
  return stream;
}

void StreamTable::begun(std::int32_t id) {
  if (id > last_id_ + 2) {
    if (skipped_.size() >= kKept) skipped_.pop_front();
    skipped_.emplace_back(last_id_ + 1, id - 1);
  }
  last_id_ = std::max(last_id_, id);
}

StreamTable::Past StreamTable::past(std::int32_t id) const {
  if (among(server_resets_, id)) return Past::ResetByServer;
  for (const auto& [first, last] : skipped_) {
    if (id >= first && id <= last) return Past::Skipped;
  }
  return Past::Closed;
}

void StreamTable::remember(std::deque<std::int32_t>& ids, std::int32_t id) {
  if (among(ids, id)) return;
  if (ids.size() >= kKept) ids.pop_front();
  ids.push_back(id);
}

bool StreamTable::among(const std::deque<std::int32_t>& ids, std::int32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace ormelk::api::h2
