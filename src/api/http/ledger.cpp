/*
 * Measures how fast a client empties each pool by counting drained bytes in a ring of one-second
 * slots. drained() moves the ring on to the current second and adds to its slot, rate() averages
 * the slots inside the window, and time_to_drain() divides what is owed by that rate. The mutex
 * guards the drain records; held amounts are read from the accounts outside it, so one result may
 * mix slightly different moments.
 */
#include "api/http/ledger.hpp"

#include <algorithm>

namespace ormelk::api {

namespace {
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
}

// The window is cut to whole seconds and kept between 1 and kSlots so that the ring can hold it:
// 500 ms becomes 1, 60 s becomes 32.
Ledger::Ledger(DrainRule rule, Clock::time_point began, std::shared_ptr<Account> answers,
               std::shared_ptr<Account> bodies)
    : rule_(rule),
      window_seconds_(std::clamp<std::int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(rule.window).count(), 1, kSlots)),
      began_(began),
      answers_(std::move(answers)),
      bodies_(std::move(bodies)) {}

std::int64_t Ledger::second_of(Clock::time_point when) const {
  return std::chrono::duration_cast<std::chrono::seconds>(when - began_).count();
}

void Ledger::advance(Drain& drain, std::int64_t second) {
  if (second <= drain.newest) return;
  // Slots are reused every 32 seconds, so those passed over must lose their old counts: going from
  // 30 to 33 clears slots 31, 0 and 1. One full lap is enough after a long pause.
  const std::int64_t passed = std::min<std::int64_t>(second - drain.newest, kSlots);
  for (std::int64_t s = 1; s <= passed; ++s) drain.slots[(drain.newest + s) % kSlots] = 0;
  drain.newest = second;
}

std::size_t Ledger::owed(Pool pool) const {
  const std::size_t held = this->held(pool);
  std::lock_guard lock(mutex_);
  // The two amounts change separately, so the subtraction is capped: 100 held with 150 held back
  // owes 0 instead of wrapping around.
  return held - std::min(held, of(pool).held_back);
}

void Ledger::drained(Pool pool, std::size_t bytes, Clock::time_point now) {
  if (bytes == 0) return;
  const std::int64_t second = std::max<std::int64_t>(second_of(now), 0);
  std::lock_guard lock(mutex_);
  Drain& drain = of(pool);
  advance(drain, second);
  // A count from a moment the window has passed already is left out.
  if (drain.newest - second < window_seconds_) drain.slots[second % kSlots] += bytes;
  drain.total += bytes;
}

void Ledger::held_back(Pool pool, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  of(pool).held_back = bytes;
}

std::uint64_t Ledger::drained_total(Pool pool) const {
  std::lock_guard lock(mutex_);
  return of(pool).total;
}

Ledger::Clock::duration Ledger::owing_for(Pool pool, Clock::time_point now) const {
  Clock::time_point since = std::max(began_, account(pool)->owing_since());
  {
    std::lock_guard lock(mutex_);
    since = std::max(since, of(pool).may_drain_since);
  }
  return std::max(now - since, Clock::duration::zero());
}

void Ledger::may_drain(Pool pool, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  of(pool).may_drain_since = now;
}

// The window ends at `now`, in whole seconds.
double Ledger::rate(Pool pool, Clock::time_point now) const {
  const auto since = std::max(now - began_, Clock::duration::zero());
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::int64_t second = now_ns / kNanosPerSecond;
  std::uint64_t sum = 0;
  {
    // Released before owing_for() below, which locks the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    const Drain& drain = of(pool);
    for (std::int64_t s = std::max<std::int64_t>(second - window_seconds_ + 1, 0); s <= second;
         ++s) {
      // The slot of a second past `newest` is not cleared yet and may still hold a count from a
      // lap earlier.
      if (s <= drain.newest && drain.newest - s < window_seconds_) sum += drain.slots[s % kSlots];
    }
  }
  // The span is the window, or the time it has owed the pool when shorter,
  // at least a second: a client just come is not judged on a moment.
  const double owing = std::chrono::duration<double>(owing_for(pool, now)).count();
  const double span = std::max(1.0, std::min<double>(static_cast<double>(window_seconds_), owing));
  return std::max(static_cast<double>(sum) / span,
                  static_cast<double>(rule_.floor_bytes_per_second));
}

Ledger::Clock::duration Ledger::time_to_drain(Pool pool, Clock::time_point now,
                                              std::size_t more) const {
  const std::size_t owes = owed(pool) + more;
  if (owes == 0) return Clock::duration::zero();
  // 10240 bytes owed at 1024 per second give 10 s; the lower bound of 1.0 avoids dividing by zero
  // when the floor is 0.
  const double seconds = static_cast<double>(owes) / std::max(1.0, rate(pool, now));
  // Bounded so that the conversion cannot overflow: a year is forever here.
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::min(seconds, 365.0 * 24 * 3600)));
}

}  // namespace ormelk::api
