/*
 * Keeps streams in arrival order and matches the pool's grants to the one wait under way,
 * comparing streams by serial alone. The token in wait_ tells the pool whether that wait still
 * stands.
 */
#include "api/http/h2/credit_line.hpp"

#include <algorithm>

namespace ormelk::api::h2 {

namespace {
bool same(StreamRef a, StreamRef b) { return a.serial == b.serial; }
}  // namespace

void CreditLine::join(StreamRef ref) {
  if (std::none_of(line_.begin(), line_.end(), [&](StreamRef in) { return same(in, ref); })) {
    line_.push_back(ref);
  }
}

void CreditLine::leave(StreamRef ref) {
  std::erase_if(line_, [&](StreamRef in) { return same(in, ref); });
  if (waiting_for_ && same(*waiting_for_, ref)) withdraw();
}

void CreditLine::wait(StreamRef ref, std::size_t bytes, std::function<void(Reservation)> granted) {
  waiting_for_ = ref;
  wanted_ = bytes;
  wait_ = std::make_shared<const int>(0);
  bodies_->wait(bytes, wait_, std::move(granted));
}

bool CreditLine::granted(StreamRef ref) {
  // With no wait left after leave() or clear(), a late grant gets false, and its caller still
  // holds the room to give back.
  if (!waiting_for_ || !same(*waiting_for_, ref)) return false;
  waiting_for_.reset();
  wait_.reset();
  std::erase_if(line_, [&](StreamRef in) { return same(in, ref); });
  return true;
}

void CreditLine::ask_again() const {
  if (waiting_for_) bodies_->pool()->ask_room(bodies_.get(), wanted_);
}

void CreditLine::withdraw() {
  waiting_for_.reset();
  // Released before the pool is told, so the waiter already counts as expired.
  wait_.reset();
  bodies_->pool()->withdraw();
}

void CreditLine::clear() {
  line_.clear();
  if (waiting_for_) withdraw();
}

}  // namespace ormelk::api::h2
