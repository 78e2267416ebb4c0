// The pools and accounts of the server's connections: room goes to waiters
// in the order they asked, once, and never past the bound unless nothing at
// all is held; waiters that have gone are passed over; a reservation gives
// its bytes back to its connection and the server at once; giving back
// never recurses, however many waiters are served by it; a grant that fails
// takes nothing and keeps no other waiter from its room; a connection's
// bound holds against grants from other threads; a charge past the bound
// or a wait tells the pool's owner.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "api/http/budget.hpp"

namespace ormelk::api {
namespace budget_test {

TEST(BytePool, RoomGoesToWaitersInOrderOnce) {
  auto pool = std::make_shared<BytePool>(100);
  auto alive = std::make_shared<int>(0);
  auto gone = std::make_shared<int>(0);
  ASSERT_TRUE(pool->try_take(80));
  std::vector<int> order;
  pool->wait(50, alive, [&] { order.push_back(1); });
  pool->wait(10, gone, [&] { order.push_back(2); });  // its waiter leaves
  pool->wait(20, alive, [&] { order.push_back(3); });
  EXPECT_FALSE(pool->try_take(10));  // no one overtakes the line
  gone.reset();
  pool->give(30);  // the first fits, the one that left is passed over, the third waits
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_EQ(pool->held(), 100u);
  EXPECT_EQ(pool->waiting(), 1u);
  pool->give(50);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(pool->held(), 70u);
  EXPECT_EQ(pool->waiting(), 0u);
  pool->give(70);
  EXPECT_EQ(pool->held(), 0u);
  EXPECT_EQ(order.size(), 2u);
}

TEST(BytePool, MoreThanTheBoundIsGivenWhenNothingIsHeld) {
  auto pool = std::make_shared<BytePool>(100);
  auto alive = std::make_shared<int>(0);
  EXPECT_TRUE(pool->try_take(500));
  bool granted = false;
  pool->wait(300, alive, [&] { granted = true; });
  EXPECT_FALSE(granted);
  pool->give(500);
  EXPECT_TRUE(granted);
  EXPECT_EQ(pool->held(), 300u);
}

TEST(Reservation, GivesBackToConnectionAndServerAtOnce) {
  auto pool = std::make_shared<BytePool>(1000);
  auto one = std::make_shared<Account>(pool, 300);
  auto two = std::make_shared<Account>(pool, 300);
  {
    Reservation a = one->try_reserve(200);
    ASSERT_TRUE(a);
    EXPECT_FALSE(one->try_reserve(200));  // past the connection's bound
    Reservation b = two->try_reserve(200);
    ASSERT_TRUE(b);
    EXPECT_EQ(pool->held(), 400u);
    a.grow(500);  // bytes that exist already
    EXPECT_EQ(one->held(), 700u);
    EXPECT_EQ(pool->held(), 900u);
    a.shrink_to(100);
    EXPECT_EQ(one->held(), 100u);
    EXPECT_EQ(pool->held(), 300u);
    Reservation moved = std::move(a);
    EXPECT_EQ(moved.bytes(), 100u);
    EXPECT_EQ(a.bytes(), 0u);
  }
  EXPECT_EQ(one->held(), 0u);
  EXPECT_EQ(two->held(), 0u);
  EXPECT_EQ(pool->held(), 0u);
}

// Each waiter drops what it is given at once: the room passes down the
// whole line from one give, without one call inside another.
TEST(Reservation, GivingBackDownALongLineDoesNotRecurse) {
  auto pool = std::make_shared<BytePool>(10);
  auto account = std::make_shared<Account>(pool, 10);
  auto alive = std::make_shared<int>(0);
  Reservation first = account->try_reserve(10);
  ASSERT_TRUE(first);
  constexpr int kWaiters = 200000;
  int served = 0;
  int depth = 0, deepest = 0;
  for (int i = 0; i < kWaiters; ++i) {
    account->wait(10, alive, [&](Reservation granted) {
      ++served;
      deepest = std::max(deepest, ++depth);
      granted.reset();
      --depth;
    });
  }
  first.reset();
  EXPECT_EQ(served, kWaiters);
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(pool->held(), 0u);
  EXPECT_EQ(account->held(), 0u);
}

// A grant that throws gives its bytes back, and the waiters after it are
// still served from the same give.
TEST(Reservation, AGrantThatThrowsTakesNothing) {
  auto pool = std::make_shared<BytePool>(100);
  auto account = std::make_shared<Account>(pool, 100);
  auto alive = std::make_shared<int>(0);
  Reservation first = account->try_reserve(100);
  ASSERT_TRUE(first);
  std::optional<Reservation> kept;
  account->wait(40, alive, [](Reservation) { throw std::runtime_error("no room for it"); });
  account->wait(30, alive, [&](Reservation granted) { kept = std::move(granted); });
  pool->wait(20, alive, [] { throw std::bad_alloc(); });
  first.reset();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->bytes(), 30u);
  EXPECT_EQ(pool->held(), 30u);
  EXPECT_EQ(account->held(), 30u);
  EXPECT_EQ(pool->waiting(), 0u);
}

// Threads that reserve on one account while grants add to it from others
// never take it past its bound together.
TEST(Reservation, TheConnectionsBoundHoldsAcrossThreads) {
  auto pool = std::make_shared<BytePool>(1000000);
  auto account = std::make_shared<Account>(pool, 100);
  auto alive = std::make_shared<int>(0);
  std::atomic<std::size_t> most{0};
  std::atomic<bool> over{false};
  const auto reserver = [&] {
    for (int i = 0; i < 20000; ++i) {
      Reservation r = account->try_reserve(60);
      if (r && account->held() > 100) over = true;
      std::size_t seen = account->held();
      if (seen > most) most = seen;
    }
  };
  std::thread a(reserver), b(reserver), c(reserver);
  a.join();
  b.join();
  c.join();
  EXPECT_FALSE(over);
  EXPECT_LE(most.load(), 100u);
  EXPECT_EQ(account->held(), 0u);
  EXPECT_EQ(pool->held(), 0u);
}

// The pool's owner hears of a charge past the bound, of a charge that
// needs room and of a wait, with who asked; a take within the bound and a
// wait that fits at once tell nothing. A charge the owner makes no room
// for takes nothing.
TEST(BytePool, ChargesPastTheBoundAndWaitsAreTold) {
  std::vector<std::tuple<const Account*, std::size_t, Need>> told;
  bool room = false;
  auto pool = std::make_shared<BytePool>(
      100, [&](const BytePool&, const Account* asking, std::size_t wanted, Need need) {
        told.emplace_back(asking, wanted, need);
        return room;
      });
  auto account = std::make_shared<Account>(pool, 1000);
  auto alive = std::make_shared<int>(0);
  Reservation within = account->take(60);
  EXPECT_TRUE(told.empty());
  Reservation past = account->take(60);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], std::make_tuple(static_cast<const Account*>(account.get()), std::size_t{60},
                                     Need::Taken));
  std::optional<Reservation> later;
  account->wait(30, alive, [&](Reservation granted) { later = std::move(granted); });
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(std::get<1>(told[1]), 30u);
  EXPECT_EQ(std::get<2>(told[1]), Need::Wait);
  past.reset();
  ASSERT_TRUE(later);
  EXPECT_EQ(pool->held(), 90u);
  EXPECT_EQ(told.size(), 2u);

  EXPECT_TRUE(account->admit(10));
  EXPECT_EQ(told.size(), 2u);
  EXPECT_FALSE(account->admit(20));
  EXPECT_EQ(std::get<2>(told.back()), Need::Charge);
  EXPECT_EQ(pool->held(), 90u);
  room = true;
  Reservation made = account->admit(20);
  EXPECT_EQ(made.bytes(), 20u);
  EXPECT_EQ(pool->held(), 110u);
}

// A waiter whose owner has gone leaves the line at once, wherever it is in
// it: the next one is served when it fits, or asks for room, without
// waiting for bytes to come back.
TEST(BytePool, AWaiterThatHasGoneLeavesTheLineAtOnce) {
  std::vector<std::size_t> asked;
  auto pool = std::make_shared<BytePool>(
      100, [&](const BytePool&, const Account*, std::size_t wanted, Need need) {
        if (need == Need::Wait) asked.push_back(wanted);
        return false;
      });
  auto account = std::make_shared<Account>(pool, 1000);
  Reservation held = account->take(60);
  auto first = std::make_shared<int>(0);
  auto second = std::make_shared<int>(0);
  auto third = std::make_shared<int>(0);
  int granted = 0;
  account->wait(50, first, [&](Reservation) { ++granted; });
  account->wait(30, second, [&](Reservation room) {
    ++granted;
    held.absorb(std::move(room));
  });
  account->wait(70, third, [&](Reservation) { ++granted; });
  EXPECT_EQ(asked, std::vector<std::size_t>{50});
  first.reset();
  pool->withdraw();
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(pool->held(), 90u);
  // The third, first in line now, asks for its room.
  EXPECT_EQ(asked, (std::vector<std::size_t>{50, 70}));
  third.reset();
  pool->withdraw();
  EXPECT_EQ(pool->waiting(), 0u);
  EXPECT_EQ(asked.size(), 2u);
}

}  // namespace budget_test
}  // namespace ormelk::api
