// The choice of the connection closed to make room: the one that has waited
// longest among those waiting for a request, reading one or writing an
// answer the client does not take; never one whose request is handled. And
// the holders closed when what clients do not take (or send) holds too
// much, or someone waits for room.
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

struct Holder {
  const char* name;
  ConnectionState state;
  Clock::duration since;  // after kAdmissionStart
  std::size_t bytes;      // held before the caller's charge
};

// The names of the connections asked to close when, beside `others`, a
// connection writing since after all of them takes `bytes` under a bound
// of 100.
std::string closed_by_hold(const std::vector<Holder>& others, std::size_t bytes) {
  Admission admission(HeldBounds{100});
  std::vector<std::shared_ptr<RoomSlot>> slots;
  std::vector<Reservation> held;
  for (const Holder& h : others) {
    slots.push_back(std::make_shared<RoomSlot>(h.name, kAdmissionStart));
    admission.add(slots.back());
    slots.back()->enter(ConnectionState::Writing, kAdmissionStart + h.since);
    held.push_back(slots.back()->answers()->take(h.bytes));
    slots.back()->enter(h.state, kAdmissionStart + h.since);
  }
  auto caller = std::make_shared<RoomSlot>("caller", kAdmissionStart);
  admission.add(caller);
  caller->enter(ConnectionState::Writing, kAdmissionStart + 10s);
  Reservation taken = caller->answers()->take(bytes);
  EXPECT_EQ(caller->closes, 0);
  for (const auto& slot : slots) {
    if (slot->closes > 0) {
      EXPECT_EQ(slot->last_why, RoomFor::Answers);
    }
  }
  return closed_names(slots);
}

// Past the bound on held answers, the writers whose clients have taken
// nothing for longest are closed until what is left fits.
TEST(Admission, HeldAnswersPastTheBoundCloseTheLongestStalled) {
  using S = ConnectionState;
  struct Case {
    const char* what;
    std::vector<Holder> others;
    std::size_t bytes;
    std::string closed;
  };
  const std::vector<Case> cases = {
      {"within the bound: none", {{"a", S::Writing, 1s, 30}}, 70, ""},
      {"past it the longest stalled",
       {{"a", S::Writing, 2s, 40}, {"b", S::Writing, 1s, 40}},
       40,
       "b"},
      {"as many as it takes",
       {{"a", S::Writing, 1s, 30}, {"b", S::Writing, 2s, 30}, {"c", S::Writing, 3s, 30}},
       60,
       "ab"},
      {"only writers that hold bytes",
       {{"a", S::Waiting, 1s, 0}, {"b", S::Writing, 2s, 0}, {"c", S::Writing, 3s, 60}},
       60,
       "c"},
      {"never the caller, so one answer past the bound goes out", {}, 500, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(closed_by_hold(c.others, c.bytes), c.closed) << c.what;
}

// What a connection asked to close still holds is on its way back: later
// charges close others only past that. Given-back bytes leave the count.
TEST(Admission, HeldBytesOfAClosingConnectionCountAsGoing) {
  Admission admission(HeldBounds{100});
  auto a = std::make_shared<RoomSlot>("a", kAdmissionStart);
  auto b = std::make_shared<RoomSlot>("b", kAdmissionStart);
  auto c = std::make_shared<RoomSlot>("c", kAdmissionStart);
  for (const auto& slot : {a, b, c}) admission.add(slot);
  a->enter(ConnectionState::Writing, kAdmissionStart + 1s);
  b->enter(ConnectionState::Writing, kAdmissionStart + 2s);
  c->enter(ConnectionState::Writing, kAdmissionStart + 3s);
  Reservation of_a = a->answers()->take(60);
  Reservation of_b = b->answers()->take(30);
  Reservation of_c = c->answers()->take(20);  // 110: a goes
  EXPECT_EQ(a->closes, 1);
  of_c.grow(40);  // 150, 90 of it without a: none more
  EXPECT_EQ(b->closes, 0);
  of_c.grow(20);  // 170, 110 without a: b goes
  EXPECT_EQ(b->closes, 1);
  EXPECT_EQ(admission.held(), 170u);
  of_a.reset();
  of_b.reset();
  EXPECT_EQ(admission.held(), 80u);
  EXPECT_EQ(c->held(), 80u);
}

// Someone first in line for room has only the connections closed that
// have made no progress for the stall time and that a wait may close
// (bodies read over HTTP/1.1 are not); past the bound, though, anyone that
// holds bytes may go.
TEST(Admission, AWaitForRoomClosesOnlyThoseWhoHoldItUp) {
  struct Case {
    const char* what;
    Clock::duration stalled;  // before now
    bool waits_may_close;
    bool closed;
  };
  const Case cases[] = {
      {"stalled past the stall time", 10s, true, true},
      {"stalled for less", 1s, true, false},
      {"not for a wait to close", 10s, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeldBounds bounds;
    bounds.body_bytes = 100;
    bounds.stalled_after = 5s;
    Admission admission(bounds);
    auto holder = std::make_shared<RoomSlot>("holder", kAdmissionStart);
    auto waiter = std::make_shared<RoomSlot>("waiter", kAdmissionStart);
    admission.add(holder);
    admission.add(waiter);
    holder->sets_own_progress();
    Reservation held = holder->bodies()->take(80);
    holder->bodies()->set_progress(Clock::now() - c.stalled, c.waits_may_close);
    auto alive = std::make_shared<int>(0);
    waiter->bodies()->wait(50, alive, [](Reservation) {});
    EXPECT_EQ(holder->closes, c.closed ? 1 : 0);
    if (c.closed) {
      EXPECT_EQ(holder->last_why, RoomFor::Bodies);
    }
    // Past the bound, whoever holds most stale goes.
    Reservation past = waiter->bodies()->take(50);
    EXPECT_EQ(holder->closes, 1);
  }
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
