// The choice of the connection closed to make room: the one that has waited
// longest among those waiting for a request, reading one or writing an
// answer the client does not take; never one whose request is handled. And
// the holders closed when what clients hold of a pool needs room: those
// that would take longest to drain it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/http/admission.hpp"
#include "api/http/server.hpp"

namespace ormelk::api {
namespace {

using namespace std::chrono_literals;
using Clock = AdmissionSlot::Clock;

// A slot that records the request to close it.
struct RoomSlot : AdmissionSlot {
  RoomSlot(std::string name, Clock::time_point accepted,
           std::shared_ptr<const std::atomic<bool>> handling = nullptr)
      : AdmissionSlot(accepted, std::move(handling)), name(std::move(name)) {}
  void close_to_make_room(RoomFor why) override {
    ++closes;
    last_why = why;
  }
  std::string name;
  int closes = 0;
  RoomFor last_why = RoomFor::Connection;
};

const Clock::time_point kAdmissionStart = Clock::now();

struct SlotStep {
  ConnectionState state;
  Clock::duration at;  // after kAdmissionStart
};

struct SlotHistory {
  const char* name;
  std::vector<SlotStep> steps;  // after being accepted at kAdmissionStart
};

// The names of the connections of `slots` asked to close.
std::string closed_names(const std::vector<std::shared_ptr<RoomSlot>>& slots) {
  std::string closed;
  for (const auto& slot : slots) {
    if (slot->closes > 0) closed += slot->name;
  }
  return closed;
}

// The name of the connection asked to close, "" when none was.
std::string admission_pick(const std::vector<SlotHistory>& members) {
  Admission admission;
  std::vector<std::shared_ptr<RoomSlot>> slots;
  for (const SlotHistory& m : members) {
    slots.push_back(std::make_shared<RoomSlot>(m.name, kAdmissionStart));
    for (const SlotStep& step : m.steps) slots.back()->enter(step.state, kAdmissionStart + step.at);
    admission.add(slots.back());
  }
  const bool made = admission.make_room();
  const std::string closed = closed_names(slots);
  EXPECT_EQ(made, !closed.empty());
  return closed;
}

TEST(Admission, ClosesTheConnectionThatWaitedLongest) {
  using S = ConnectionState;
  struct Case {
    const char* what;
    std::vector<SlotHistory> members;
    std::string closed;
  };
  const std::vector<Case> cases = {
      {"the longest idle",
       {{"a", {{S::Waiting, 3s}}}, {"b", {{S::Waiting, 1s}}}, {"c", {{S::Waiting, 2s}}}},
       "b"},
      {"of equal waits the older connection",
       {{"a", {{S::Waiting, 1s}}}, {"b", {{S::Waiting, 1s}}}},
       "a"},
      {"a request read counts from the wait before it",
       {{"a", {{S::Waiting, 2s}}}, {"b", {{S::Waiting, 1s}, {S::Reading, 5s}}}},
       "b"},
      {"a request handled is kept", {{"a", {{S::Handling, 1s}}}, {"b", {{S::Waiting, 4s}}}}, "b"},
      {"a write the client took nothing of for longest goes first",
       {{"a", {{S::Waiting, 4s}}}, {"b", {{S::Handling, 1s}, {S::Writing, 2s}}}},
       "b"},
      {"a write that made progress since counts from it",
       {{"a", {{S::Waiting, 4s}}}, {"b", {{S::Writing, 2s}, {S::Writing, 5s}}}},
       "a"},
      {"a refusal's linger counts from the wait for its request",
       {{"a", {{S::Waiting, 1s}}},
        {"b", {{S::Waiting, 2s}, {S::Handling, 3s}, {S::Writing, 4s}, {S::Reading, 5s}}}},
       "a"},
      {"a write ended counts again as a wait",
       {{"a", {{S::Waiting, 2s}}}, {"b", {{S::Writing, 1s}, {S::Waiting, 3s}}}},
       "a"},
      {"every request handled: none", {{"a", {{S::Handling, 1s}}}, {"b", {{S::Handling, 2s}}}}, ""},
      {"no connection", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(admission_pick(c.members), c.closed) << c.what;
}

// A connection picked once is not picked again while it closes; one that
// could not close after all (its request began meanwhile) can be again.
TEST(Admission, APickedConnectionIsPickedOnce) {
  Admission admission;
  auto a = std::make_shared<RoomSlot>("a", kAdmissionStart);
  auto b = std::make_shared<RoomSlot>("b", kAdmissionStart + 1s);
  admission.add(a);
  admission.add(b);
  EXPECT_TRUE(admission.make_room());
  EXPECT_TRUE(admission.make_room());
  EXPECT_FALSE(admission.make_room());
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
  a->unpick();
  EXPECT_TRUE(admission.make_room());
  EXPECT_EQ(a->closes, 2);
}

// A connection whose protocol follows its own requests counts as handled
// while its flag is set; a closed connection leaves the table.
TEST(Admission, FlagsAndClosedConnections) {
  Admission admission;
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto http2 = std::make_shared<RoomSlot>("h2", kAdmissionStart, flag);
  auto gone = std::make_shared<RoomSlot>("gone", kAdmissionStart);
  auto idle = std::make_shared<RoomSlot>("idle", kAdmissionStart + 1s);
  for (const auto& slot : {http2, gone, idle}) admission.add(slot);
  gone.reset();
  EXPECT_EQ(admission.count(ConnectionState::Handling), 1u);
  EXPECT_EQ(admission.count(ConnectionState::Waiting), 1u);
  EXPECT_TRUE(admission.make_room());
  EXPECT_EQ(idle->closes, 1);
  EXPECT_EQ(http2->closes, 0);
  flag->store(false);
  EXPECT_TRUE(admission.make_room());
  EXPECT_EQ(http2->closes, 1);
}

// A connection that holds `bytes` of a pool, of which `held_back` wait on
// the server, and whose client drained `drained` of it a moment ago.
struct Holder {
  const char* name;
  std::size_t bytes;
  std::size_t drained;
  std::size_t held_back = 0;
};

// Bounds under which a client drains at least 10 bytes a second.
HeldBounds small_bounds(std::size_t answers, std::size_t bodies = 100) {
  HeldBounds bounds{answers, bodies};
  bounds.drain.floor_bytes_per_second = 10;
  bounds.drain.judged_after = 0s;
  bounds.drain_limit = 5s;
  return bounds;
}

struct Holders {
  explicit Holders(const HeldBounds& bounds) : admission(bounds) {}

  std::shared_ptr<RoomSlot> add(const Holder& h, Pool pool) {
    slots.push_back(std::make_shared<RoomSlot>(h.name, kAdmissionStart));
    admission.add(slots.back());
    Ledger& ledger = *slots.back()->ledger();
    held.push_back(ledger.account(pool)->take(h.bytes));
    ledger.drained(pool, h.drained, Clock::now());
    ledger.held_back(pool, h.held_back);
    return slots.back();
  }

  Admission admission;
  std::vector<std::shared_ptr<RoomSlot>> slots;
  std::vector<Reservation> held;
};

// The names of the connections asked to close when, beside `others`, a
// connection takes `bytes` of answers under a bound of 100.
std::string closed_by_hold(const std::vector<Holder>& others, std::size_t bytes) {
  Holders holders(small_bounds(100));
  for (const Holder& h : others) holders.add(h, Pool::Answers);
  auto caller = holders.add({"caller", 0, 0}, Pool::Answers);
  Reservation taken = caller->answers()->take(bytes);
  EXPECT_EQ(caller->closes, 0);
  for (const auto& slot : holders.slots) {
    if (slot->closes > 0) {
      EXPECT_EQ(slot->last_why, RoomFor::Answers);
    }
  }
  return closed_names(holders.slots);
}

// Past the bound on held answers, the holders that would take longest to
// drain what they owe at their recent rate (no slower than the floor) are
// closed until what is left fits; never the one whose bytes went past it.
TEST(Admission, HeldAnswersPastTheBoundCloseTheSlowestToDrain) {
  struct Case {
    const char* what;
    std::vector<Holder> others;
    std::size_t bytes;
    std::string closed;
  };
  const std::vector<Case> cases = {
      {"within the bound: none", {{"a", 30, 0}}, 70, ""},
      {"past it the slowest to drain", {{"a", 40, 40}, {"b", 40, 4}}, 40, "b"},
      {"a recent byte is no progress: the floor, then the most held",
       {{"a", 30, 1}, {"b", 50, 1}},
       40,
       "b"},
      {"as many as it takes", {{"a", 30, 1}, {"b", 30, 15}, {"c", 30, 30}}, 60, "ab"},
      {"only those that owe", {{"a", 0, 0}, {"b", 60, 0, 60}, {"c", 60, 30}}, 60, "c"},
      {"never the caller, so one answer past the bound goes out", {}, 500, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(closed_by_hold(c.others, c.bytes), c.closed) << c.what;
}

// A charge for something new closes those that would take longer to drain
// than the one asking would with it; when the one asking would take
// longest, the charge is refused and nobody closed.
TEST(Admission, AChargeForSomethingNewIsRefusedWhenItsOwnerIsTheSlowest) {
  struct Case {
    const char* what;
    Holder caller;
    bool granted;
  };
  const Case cases[] = {
      {"a fast caller closes the slow holder", {"caller", 100, 1000}, true},
      {"the slow caller is refused", {"caller", 100, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Holders holders(small_bounds(300));
    auto holder = holders.add({"holder", 150, 0}, Pool::Answers);
    auto caller = holders.add(c.caller, Pool::Answers);
    Reservation charged = caller->answers()->admit(80);
    EXPECT_EQ(static_cast<bool>(charged), c.granted);
    EXPECT_EQ(holder->closes, c.granted ? 1 : 0);
    EXPECT_EQ(caller->closes, 0);
  }
}

// What a connection asked to close still holds is on its way back: later
// charges close others only past that. Given-back bytes leave the count.
TEST(Admission, HeldBytesOfAClosingConnectionCountAsGoing) {
  Holders holders(small_bounds(100));
  auto a = holders.add({"a", 60, 0}, Pool::Answers);
  auto b = holders.add({"b", 30, 0}, Pool::Answers);
  auto c = holders.add({"c", 0, 0}, Pool::Answers);
  Reservation of_c = c->answers()->take(20);  // 110: a goes
  EXPECT_EQ(a->closes, 1);
  of_c.grow(40);  // 150, 90 of it without a: none more
  EXPECT_EQ(b->closes, 0);
  of_c.grow(20);  // 170, 110 without a: b goes
  EXPECT_EQ(b->closes, 1);
  EXPECT_EQ(holders.admission.held(), 170u);
  holders.held.clear();
  EXPECT_EQ(holders.admission.held(), 80u);
  EXPECT_EQ(c->held(), 80u);
}

// Someone first in line for room has only the connections closed that would
// take at least the drain limit to drain what they owe: not those that
// drain fast, nor what the server holds back for other waiters; past the
// bound, though, anyone who owes anything may go.
TEST(Admission, AWaitForRoomClosesOnlyTheSlowToDrain) {
  struct Case {
    const char* what;
    Holder holder;
    bool closed_for_wait;
    bool closed_past_bound;
  };
  const Case cases[] = {
      {"slow to drain", {"holder", 80, 0}, true, true},
      {"draining fast", {"holder", 80, 80}, false, true},
      {"waiting on the server itself", {"holder", 80, 0, 80}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Holders holders(small_bounds(1000, 100));
    auto holder = holders.add(c.holder, Pool::Bodies);
    auto waiter = holders.add({"waiter", 0, 0}, Pool::Bodies);
    auto alive = std::make_shared<int>(0);
    waiter->bodies()->wait(50, alive, [](Reservation) {});
    EXPECT_EQ(holder->closes, c.closed_for_wait ? 1 : 0);
    if (c.closed_for_wait) {
      EXPECT_EQ(holder->last_why, RoomFor::Bodies);
    }
    holder->unpick();
    Reservation past = waiter->bodies()->take(50);
    EXPECT_EQ(holder->closes, (c.closed_for_wait ? 1 : 0) + (c.closed_past_bound ? 1 : 0));
  }
}

// A connection picked to close looks again before it does: it stays when
// it owes nothing by then, or its client drained some since and drains
// fast now; a byte now and then does not keep it.
TEST(Admission, APickedHolderThatDrainsSinceStays) {
  Holders holders(small_bounds(100));
  auto slow = holders.add({"slow", 80, 0}, Pool::Answers);
  auto caller = holders.add({"caller", 0, 0}, Pool::Answers);
  Reservation taken = caller->answers()->take(40);
  ASSERT_EQ(slow->closes, 1);
  EXPECT_FALSE(holders.admission.keeps(*slow, RoomFor::Answers));
  slow->ledger()->drained(Pool::Answers, 1, Clock::now());
  EXPECT_FALSE(holders.admission.keeps(*slow, RoomFor::Answers));
  slow->ledger()->drained(Pool::Answers, 1000, Clock::now());
  EXPECT_TRUE(holders.admission.keeps(*slow, RoomFor::Answers));
  auto owes_nothing = holders.add({"owes nothing", 0, 0}, Pool::Answers);
  EXPECT_TRUE(holders.admission.keeps(*owes_nothing, RoomFor::Bodies));
  EXPECT_FALSE(holders.admission.keeps(*owes_nothing, RoomFor::Connection));
}

// The connection limit leaves the service's own files their reserve.
TEST(ConnectionLimit, FitsTheOpenFilesLimit) {
  struct Case {
    std::uint64_t open_files;
    std::size_t limit;
  };
  const std::vector<Case> cases = {
      {1024, 1024 - kReservedFiles},
      {1024 + kReservedFiles, 1024},
      {65536, 1024},
      {kReservedFiles, 16},  // never none
      {0, 16},
  };
  for (const Case& c : cases)
    EXPECT_EQ(max_connections_within(c.open_files), c.limit) << c.open_files;
  EXPECT_EQ(max_connections_within(65536, 20), 20u);
}

}  // namespace
}  // namespace ormelk::api
