#include "api/http/admission.hpp"

#include <algorithm>
#include <vector>

namespace ormelk::api {

namespace {
constexpr std::uint64_t kStateBits = 2;
constexpr std::uint64_t kStateMask = (1u << kStateBits) - 1;
constexpr auto kNever = AdmissionSlot::Clock::time_point::max();

}  // namespace

void AdmissionSlot::set(ConnectionState state, Clock::time_point since) {
  const auto count = static_cast<std::uint64_t>(since.time_since_epoch().count());
  word_.store((count << kStateBits) | static_cast<std::uint64_t>(state), std::memory_order_relaxed);
  if (own_progress_ || !answers_) return;
  // A body being read counts from the wait for its request: it is closed
  // only when the bound is passed, never for a wait.
  const bool writing = state == ConnectionState::Writing;
  answers_->set_progress(writing ? since : kNever, writing);
  bodies_->set_progress(state == ConnectionState::Reading ? since : kNever, false);
}

std::pair<ConnectionState, AdmissionSlot::Clock::time_point> AdmissionSlot::unpack(
    std::uint64_t word) {
  const auto state = static_cast<ConnectionState>(word & kStateMask);
  const auto count = static_cast<Clock::rep>(word >> kStateBits);
  return {state, Clock::time_point(Clock::duration(count))};
}

void AdmissionSlot::enter(ConnectionState state, Clock::time_point now) {
  switch (state) {
    case ConnectionState::Waiting:
      waiting_since_ = now;
      set(state, now);
      break;
    case ConnectionState::Writing:
      set(state, now);
      break;
    case ConnectionState::Reading:
      set(state, waiting_since_);
      break;
    case ConnectionState::Handling:
      set(state, Clock::time_point{});
      break;
  }
}

BytePool::Full Admission::room_maker(const std::shared_ptr<Table>& table, RoomFor which,
                                     Clock::duration stalled_after) {
  return [table = std::weak_ptr<Table>(table), which, stalled_after](
             const BytePool& pool, const Account* asking, std::size_t wanted) {
    if (auto alive = table.lock()) alive->make_room_in(which, pool, asking, wanted, stalled_after);
  };
}

Admission::Admission(const HeldBounds& bounds)
    : bounds_(bounds),
      answers_(std::make_shared<BytePool>(
          bounds.answer_bytes, room_maker(table_, RoomFor::Answers, bounds.stalled_after))),
      // A quarter of the bound on bodies is kept for the first windows of
      // HTTP/2 streams and for HTTP/1.1 bodies: credit for the rest of a
      // larger HTTP/2 body is given only within the other three.
      bodies_(std::make_shared<BytePool>(bounds.body_bytes,
                                         room_maker(table_, RoomFor::Bodies, bounds.stalled_after),
                                         bounds.body_bytes / 4)) {}

void Admission::add(const std::shared_ptr<AdmissionSlot>& slot) {
  slot->answers_ = std::make_shared<Account>(answers_, bounds_.answer_bytes_per_connection);
  slot->bodies_ = std::make_shared<Account>(bodies_, bounds_.body_bytes_per_connection);
  const auto [state, since] = AdmissionSlot::unpack(slot->word_.load());
  slot->set(state, since);
  std::lock_guard lock(table_->mutex);
  table_->slots.push_back(slot);
  // Closed connections are dropped as the list is walked; this bounds the
  // list when no walk happens for a long time.
  if (++table_->added_since_prune >= 1024) {
    table_->slots.remove_if([](const auto& weak) { return weak.expired(); });
    table_->added_since_prune = 0;
  }
}

bool Admission::make_room() {
  std::shared_ptr<AdmissionSlot> longest;
  {
    std::lock_guard lock(table_->mutex);
    auto since = Clock::time_point::max();
    std::shared_ptr<AdmissionSlot> gone;
    table_->walk_locked([&](const std::shared_ptr<AdmissionSlot>& slot) {
      if (slot->picked() || gone) return;
      if (slot->state() == ConnectionState::Handling) {
        if (slot->client_gone()) gone = slot;
        return;
      }
      // Of equal waits the older connection goes.
      if (const auto waited = slot->since(); waited < since) {
        since = waited;
        longest = slot;
      }
    });
    if (gone) longest = std::move(gone);
    if (!longest) return false;
    longest->picked_ = true;
  }
  longest->close_to_make_room(RoomFor::Connection);
  return true;
}

// Past the bound every holder may go, the one that has made no progress
// for longest first; for a wait only those whose clients hold it up.
void Admission::Table::make_room_in(RoomFor which, const BytePool& pool, const Account* asking,
                                    std::size_t wanted, Clock::duration stalled_after) {
  const auto now = Clock::now();
  const auto account_of = [which](const AdmissionSlot& slot) -> const Account* {
    return (which == RoomFor::Answers ? slot.answers_ : slot.bodies_).get();
  };
  std::vector<std::shared_ptr<AdmissionSlot>> closing;
  {
    std::lock_guard lock(mutex);
    // A wait is for room within the bound less the reserve.
    const std::size_t bound = wanted == 0 ? pool.limit() : pool.limit() - pool.reserve();
    const std::size_t total = pool.held() + wanted;
    if (total <= bound) return;
    // What connections asked to close already hold is on its way back.
    std::size_t leaving = 0;
    std::vector<std::pair<Clock::time_point, std::shared_ptr<AdmissionSlot>>> holders;
    walk_locked([&](const std::shared_ptr<AdmissionSlot>& other) {
      const Account* account = account_of(*other);
      if (!account || account == asking || account->held() == 0) return;
      if (other->picked()) {
        leaving += account->held();
      } else if (const auto since = account->stalled_since(); since != kNever) {
        if (wanted == 0 || (account->waits_may_close() && now - since >= stalled_after)) {
          holders.emplace_back(since, other);
        }
      }
    });
    // Of equal stalls the older connection goes.
    std::stable_sort(holders.begin(), holders.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [since, holder] : holders) {
      if (total - std::min(total, leaving) <= bound) break;
      holder->picked_ = true;
      leaving += account_of(*holder)->held();
      closing.push_back(std::move(holder));
    }
  }
  for (const auto& holder : closing) holder->close_to_make_room(which);
}

std::size_t Admission::count(ConnectionState state) {
  std::size_t n = 0;
  for_each([&](const auto& slot) { n += slot->state() == state ? 1 : 0; });
  return n;
}

void Admission::for_each(const std::function<void(const std::shared_ptr<AdmissionSlot>&)>& fn) {
  std::lock_guard lock(table_->mutex);
  table_->walk_locked(fn);
}

}  // namespace ormelk::api
