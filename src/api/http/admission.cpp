/*
 * Decides which connections to close when the connection limit or a byte pool is full. enter()
 * packs each connection's state and waiting time into one atomic word, which make_room() compares
 * to find a victim for a newcomer. The pools call back through room_maker() into make_room_in(),
 * which ranks holders by their time to drain. Both mark their picks under the table's lock and
 * call close_to_make_room() after releasing it; the connection then uses keeps() to decide whether
 * it may stay.
 */
#include "api/http/admission.hpp"

#include <algorithm>
#include <vector>

namespace ormelk::api {

namespace {
// Two bits hold exactly the four states, 0 to 3; a fifth would spill into the time count.
constexpr std::uint64_t kStateBits = 2;
constexpr std::uint64_t kStateMask = (1u << kStateBits) - 1;

RoomFor room_for(Pool pool) { return pool == Pool::Answers ? RoomFor::Answers : RoomFor::Bodies; }

}  // namespace

void AdmissionSlot::set(ConnectionState state, Clock::time_point since) {
  const auto count = static_cast<std::uint64_t>(since.time_since_epoch().count());
  // State and time share one store, so a reader never pairs the state of one moment with the time
  // of another. Handling (2) at count 5 is stored as 5 * 4 + 2 = 22; unpack() gets back 22 & 3 = 2
  // and 22 >> 2 = 5.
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
    // Keeps the time of the last Waiting, so a client that sends its request slowly does not look
    // newly arrived to make_room().
    case ConnectionState::Reading:
      set(state, waiting_since_);
      break;
    case ConnectionState::Handling:
      set(state, Clock::time_point{});
      break;
  }
}

BytePool::Full Admission::room_maker(const std::shared_ptr<Table>& table, Pool which,
                                     Clock::duration drain_limit) {
  // The weak pointer keeps a pool's callback from owning the table; once the table is gone, the
  // call reports that no room was made.
  return [table = std::weak_ptr<Table>(table), which, drain_limit](
             const BytePool& pool, const Account* asking, std::size_t wanted, Need need) {
    auto alive = table.lock();
    return alive && alive->make_room_in(which, pool, asking, wanted, need, drain_limit);
  };
}

Admission::Admission(const HeldBounds& bounds)
    : bounds_(bounds),
      answers_(std::make_shared<BytePool>(bounds.answer_bytes,
                                          room_maker(table_, Pool::Answers, bounds.drain_limit))),
      // A quarter of the bound on bodies is kept for the first windows of
      // HTTP/2 streams and for HTTP/1.1 bodies: credit for the rest of a
      // larger HTTP/2 body is given only within the other three.
      bodies_(std::make_shared<BytePool>(bounds.body_bytes,
                                         room_maker(table_, Pool::Bodies, bounds.drain_limit),
                                         bounds.body_bytes / 4)) {}

void Admission::add(const std::shared_ptr<AdmissionSlot>& slot) {
  // The ledger is set before the slot is listed, so a walk by another thread never meets it half
  // made.
  slot->ledger_ = std::make_shared<Ledger>(
      bounds_.drain, Clock::now(),
      std::make_shared<Account>(answers_, bounds_.answer_bytes_per_connection),
      std::make_shared<Account>(bodies_, bounds_.body_bytes_per_connection));
  std::lock_guard lock(table_->mutex);
  table_->slots.push_back(slot);
  // Closed connections are dropped as the list is walked; this bounds the
  // list when no walk happens for a long time.
  if (++table_->added_since_prune >= 1024) {
    table_->slots.remove_if([](const auto& weak) { return weak.expired(); });
    table_->added_since_prune = 0;
  }
}

bool Admission::keeps(const AdmissionSlot& slot, RoomFor why) const {
  if (why == RoomFor::Connection || !slot.ledger_) return false;
  const Pool pool = why == RoomFor::Answers ? Pool::Answers : Pool::Bodies;
  const Ledger& ledger = *slot.ledger_;
  // Progress must be strictly more than the total noted at picking: picked at 500 drained bytes, a
  // connection still owing some needs at least 501 by now, and a remaining time under the limit.
  return ledger.owed(pool) == 0 || (ledger.drained_total(pool) > slot.drained_when_picked_.load() &&
                                    ledger.time_to_drain(pool, Clock::now()) < bounds_.drain_limit);
}

bool Admission::make_room() {
  std::shared_ptr<AdmissionSlot> longest;
  {
    std::lock_guard lock(table_->mutex);
    auto since = Clock::time_point::max();
    std::shared_ptr<AdmissionSlot> gone;
    table_->walk_locked([&](const std::shared_ptr<AdmissionSlot>& slot) {
      // The first handled connection whose client has gone settles the choice, so the remaining
      // slots are passed over.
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
    // Marked while the lock is held, so that the next newcomer picks a different connection even
    // if this one has not closed yet.
    longest->picked_ = true;
  }
  longest->close_to_make_room(RoomFor::Connection);
  return true;
}

// The holders that would take longest to drain what they owe go first; of
// equal times the older connection.
bool Admission::Table::make_room_in(Pool which, const BytePool& pool, const Account* asking,
                                    std::size_t wanted, Need need, Clock::duration drain_limit) {
  const auto now = Clock::now();
  struct Holder {
    Clock::duration time;
    std::shared_ptr<AdmissionSlot> slot;
    bool asking;
  };
  std::vector<std::shared_ptr<AdmissionSlot>> closing;
  bool fits = false;
  {
    std::lock_guard lock(mutex);
    // A wait is for room within the bound less the reserve.
    const std::size_t bound = need == Need::Wait ? pool.limit() - pool.reserve() : pool.limit();
    // Bytes already taken are part of held(), so adding `wanted` would count them twice. With a
    // bound of 100 and 90 held, a charge of 20 gives 110, and at least 10 must leave.
    const std::size_t total = pool.held() + (need == Need::Taken ? 0 : wanted);
    if (total <= bound) return true;
    // What connections asked to close already hold is on its way back.
    std::size_t leaving = 0;
    std::vector<Holder> holders;
    walk_locked([&](const std::shared_ptr<AdmissionSlot>& other) {
      const Ledger* ledger = other->ledger_.get();
      if (!ledger) return;
      const bool is_asking = ledger->account(which).get() == asking;
      if (other->picked()) {
        leaving += ledger->held(which);
        return;
      }
      if (is_asking) {
        // For Taken and Wait the connection asking is not a candidate at all. For a Share it is
        // ranked by what it owes already, without the new bytes.
        if (need == Need::Charge || need == Need::Share) {
          const std::size_t owes = need == Need::Charge ? wanted : 0;
          holders.push_back({ledger->time_to_drain(which, now, owes), other, true});
        }
        return;
      }
      const auto time = ledger->time_to_drain(which, now);
      if (time == Clock::duration::zero()) return;
      // A wait closes only those that have had their time to drain.
      if (need == Need::Wait && (time < drain_limit || !ledger->judged(which, now))) return;
      holders.push_back({time, other, false});
    });
    // The list runs oldest first, and a stable sort keeps that order among equal times.
    std::stable_sort(holders.begin(), holders.end(),
                     [](const Holder& a, const Holder& b) { return a.time > b.time; });
    // min() keeps the unsigned subtraction from wrapping when more is leaving than the total: 110
    // with 130 leaving counts as 0.
    const auto within = [&] { return total - std::min(total, leaving) <= bound; };
    for (Holder& holder : holders) {
      // Reaching the one asking ends the search: those after it would drain no slower, so they are
      // not closed for its sake.
      if (within() || holder.asking) break;
      holder.slot->picked_ = true;
      // The mark that keeps() later compares with to see whether the client has made progress.
      holder.slot->drained_when_picked_ = holder.slot->ledger_->drained_total(which);
      leaving += holder.slot->ledger_->held(which);
      closing.push_back(std::move(holder.slot));
    }
    // Counts bytes still held by connections asked to close, so true means the pool will fit once
    // they have gone, not that it does now.
    fits = within();
  }
  // The lock is not recursive, so the calls wait until it is released; a close that came back to
  // this table would otherwise deadlock.
  for (const auto& holder : closing) holder->close_to_make_room(room_for(which));
  return fits;
}

std::size_t Admission::count(ConnectionState state) {
  std::size_t n = 0;
  for_each([&](const auto& slot) { n += slot->state() == state ? 1 : 0; });
  return n;
}

// `fn` runs under the table's lock and must not call add(), count() or make_room().
void Admission::for_each(const std::function<void(const std::shared_ptr<AdmissionSlot>&)>& fn) {
  std::lock_guard lock(table_->mutex);
  table_->walk_locked(fn);
}

}  // namespace ormelk::api
