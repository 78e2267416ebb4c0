#include "api/http/h2/stream_table.hpp"

#include <algorithm>

namespace ormelk::api::h2 {

namespace {
// How many closed streams, and ranges of skipped ids, are remembered. What
// is forgotten is given the benefit of the doubt: a frame on it is ignored,
// never taken for an error of the client's.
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
  if (!stream->reset_by_server) {
    if (closed_.size() >= kKept) closed_.pop_front();
    closed_.push_back(id);
  }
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
  if (std::find(closed_.begin(), closed_.end(), id) != closed_.end()) return Past::Closed;
  for (const auto& [first, last] : skipped_) {
    if (id >= first && id <= last) return Past::Skipped;
  }
  return Past::Unknown;
}

void StreamTable::reset_by_server(std::int32_t id) {
  if (Stream* stream = find(id)) stream->reset_by_server = true;
}

}  // namespace ormelk::api::h2
