// A connection's ledger: what it owes of each pool and how long its client
// would take to drain it at the rate it drained lately, never judged
// slower than the floor.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "api/http/ledger.hpp"

namespace ormelk::api {
namespace {

using namespace std::chrono_literals;
using Clock = Ledger::Clock;

struct LedgerFixture {
  std::shared_ptr<BytePool> answers = std::make_shared<BytePool>(1u << 30);
  std::shared_ptr<BytePool> bodies = std::make_shared<BytePool>(1u << 30);
  Clock::time_point began = Clock::now();
  Ledger ledger{DrainRule{10s, 100}, began, std::make_shared<Account>(answers, 1u << 30),
                std::make_shared<Account>(bodies, 1u << 30)};

  Reservation hold(Pool pool, std::size_t bytes) { return ledger.account(pool)->take(bytes); }
  double seconds_to_drain(Pool pool, Clock::duration at, std::size_t more = 0) const {
    return std::chrono::duration<double>(ledger.time_to_drain(pool, began + at, more)).count();
  }
};

// The rate is what was drained over the window (or the ledger's life when
// shorter, a second at least), no less than the floor.
TEST(Ledger, TimeToDrainIsWhatIsOwedAtTheRecentRate) {
  struct Drained {
    Clock::duration at;
    std::size_t bytes;
  };
  struct Case {
    const char* what;
    std::vector<Drained> drained;
    Clock::duration asked_at;
    std::size_t held;
    double seconds;
  };
  const std::vector<Case> cases = {
      {"nothing owed: no time", {}, 5s, 0, 0},
      {"nothing drained: the floor", {}, 20s, 1000, 10},
      {"a byte now and then is the floor too", {{11s, 1}, {15s, 1}, {19s, 1}}, 20s, 1000, 10},
      {"a fast client over the window", {{11s, 5000}, {15s, 5000}, {19s, 10000}}, 20s, 20000, 10},
      {"what left the window no longer counts", {{1s, 1000000}}, 20s, 1000, 10},
      {"a young ledger counts its own life", {{1s, 2000}}, 2s, 4000, 4},
      {"a first moment counts as a second", {{0s, 500}}, 100ms, 500, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LedgerFixture f;
    Reservation held = f.hold(Pool::Answers, c.held);
    for (const Drained& d : c.drained) f.ledger.drained(Pool::Answers, d.bytes, f.began + d.at);
    EXPECT_NEAR(f.seconds_to_drain(Pool::Answers, c.asked_at), c.seconds, 0.3);
    // The other pool is apart.
    EXPECT_EQ(f.seconds_to_drain(Pool::Bodies, c.asked_at), 0);
  }
}

// What the server holds back is not the client's to drain; what is asked
// for counts beside what is held.
TEST(Ledger, HeldBackBytesAreNotOwedAndMoreIsAdded) {
  LedgerFixture f;
  Reservation held = f.hold(Pool::Bodies, 3000);
  EXPECT_EQ(f.ledger.owed(Pool::Bodies), 3000u);
  f.ledger.held_back(Pool::Bodies, 2000);
  EXPECT_EQ(f.ledger.held(Pool::Bodies), 3000u);
  EXPECT_EQ(f.ledger.owed(Pool::Bodies), 1000u);
  EXPECT_NEAR(f.seconds_to_drain(Pool::Bodies, 20s), 10, 0.01);
  EXPECT_NEAR(f.seconds_to_drain(Pool::Bodies, 20s, 500), 15, 0.01);
  f.ledger.held_back(Pool::Bodies, 5000);
  EXPECT_EQ(f.ledger.owed(Pool::Bodies), 0u);
  EXPECT_EQ(f.seconds_to_drain(Pool::Bodies, 20s), 0);
}

// A client is judged once it has owed a pool for the time it is given, from
// the moment it began to owe it, or was let drain it again after the server
// held it back.
TEST(Ledger, AClientIsJudgedOnceItHasOwedForItsTime) {
  LedgerFixture f;
  const auto later = Clock::now() + 1h;
  EXPECT_FALSE(f.ledger.judged(Pool::Bodies, later));
  Reservation held = f.hold(Pool::Bodies, 10);
  const auto from = f.ledger.account(Pool::Bodies)->owing_since();
  EXPECT_FALSE(f.ledger.judged(Pool::Bodies, from + 9s));
  EXPECT_TRUE(f.ledger.judged(Pool::Bodies, from + 10s));
  // Held back by the server until then, it is given its time again.
  f.ledger.may_drain(Pool::Bodies, from + 20s);
  EXPECT_FALSE(f.ledger.judged(Pool::Bodies, from + 25s));
  EXPECT_TRUE(f.ledger.judged(Pool::Bodies, from + 30s));
  EXPECT_FALSE(f.ledger.judged(Pool::Answers, later));
}

// Drains counted from many threads while another reads are all counted.
TEST(Ledger, CountsFromManyThreadsAreWhole) {
  LedgerFixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 10000; ++i) {
        f.ledger.drained(Pool::Answers, 1, f.began + std::chrono::milliseconds(i / 10 + t));
        f.ledger.held_back(Pool::Answers, static_cast<std::size_t>(i));
      }
    });
  }
  for (int i = 0; i < 1000; ++i) (void)f.ledger.rate(Pool::Answers, Clock::now());
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(f.ledger.drained_total(Pool::Answers), 40000u);
}

}  // namespace
}  // namespace ormelk::api
