#include "api/http/admission.hpp"

#include <algorithm>
#include <vector>

namespace ormelk::api {

namespace {
constexpr std::uint64_t kStateBits = 2;
constexpr std::uint64_t kStateMask = (1u << kStateBits) - 1;
}  // namespace

void AdmissionSlot::set(ConnectionState state, Clock::time_point since) {
  const auto count = static_cast<std::uint64_t>(since.time_since_epoch().count());
  word_.store((count << kStateBits) | static_cast<std::uint64_t>(state), std::memory_order_relaxed);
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

void Admission::add(const std::shared_ptr<AdmissionSlot>& slot) {
  std::lock_guard lock(mutex_);
  slots_.push_back(slot);
  // Closed connections are dropped as the list is walked; this bounds the
  // list when no walk happens for a long time.
  if (++added_since_prune_ >= 1024) prune_locked();
}

void Admission::prune_locked() {
  slots_.remove_if([](const auto& weak) { return weak.expired(); });
  added_since_prune_ = 0;
}

bool Admission::make_room() {
  std::shared_ptr<AdmissionSlot> longest;
  {
    std::lock_guard lock(mutex_);
    auto since = Clock::time_point::max();
    walk_locked([&](const std::shared_ptr<AdmissionSlot>& slot) {
      if (slot->picked() || slot->state() == ConnectionState::Handling) return;
      // Of equal waits the older connection goes.
      if (const auto waited = slot->since(); waited < since) {
        since = waited;
        longest = slot;
      }
    });
    if (!longest) return false;
    longest->picked_ = true;
  }
  longest->close_to_make_room();
  return true;
}

void Admission::hold(Tally& tally, AdmissionSlot& slot, std::size_t bytes) {
  if (bytes == 0) return;
  (slot.*tally.per_slot).fetch_add(bytes, std::memory_order_relaxed);
  const std::size_t total = tally.total.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (total <= tally.limit) return;
  const auto held_by = [&](const AdmissionSlot& other) {
    return (other.*tally.per_slot).load(std::memory_order_relaxed);
  };
  std::vector<std::shared_ptr<AdmissionSlot>> closing;
  {
    std::lock_guard lock(mutex_);
    // What connections asked to close already hold is on its way back.
    std::size_t leaving = 0;
    std::vector<std::shared_ptr<AdmissionSlot>> holders;
    walk_locked([&](const std::shared_ptr<AdmissionSlot>& other) {
      if (other.get() == &slot || held_by(*other) == 0) return;
      if (other->picked()) {
        leaving += held_by(*other);
      } else if (other->state() == tally.closable) {
        holders.push_back(other);
      }
    });
    // Of equal waits the older connection goes.
    std::stable_sort(holders.begin(), holders.end(),
                     [](const auto& a, const auto& b) { return a->since() < b->since(); });
    for (auto& holder : holders) {
      if (total - std::min(total, leaving) <= tally.limit) break;
      holder->picked_ = true;
      leaving += held_by(*holder);
      closing.push_back(std::move(holder));
    }
  }
  for (const auto& holder : closing) holder->close_to_make_room();
}

void Admission::release(Tally& tally, AdmissionSlot& slot, std::size_t bytes) {
  if (bytes == 0) return;
  (slot.*tally.per_slot).fetch_sub(bytes, std::memory_order_relaxed);
  tally.total.fetch_sub(bytes, std::memory_order_relaxed);
}

std::size_t Admission::count(ConnectionState state) {
  std::size_t n = 0;
  for_each([&](const auto& slot) { n += slot->state() == state ? 1 : 0; });
  return n;
}

void Admission::for_each(const std::function<void(const std::shared_ptr<AdmissionSlot>&)>& fn) {
  std::lock_guard lock(mutex_);
  walk_locked(fn);
}

}  // namespace ormelk::api
