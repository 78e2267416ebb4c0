// The server-wide count of bytes its HTTP/2 connections hold: a waiter is
// woken once, at once when its bytes already fit, else by the next release;
// an addition that must fit is checked and made in one step.
#include <gtest/gtest.h>

#include "api/http/http2_budget.hpp"

#include <atomic>
#include <thread>
#include <vector>

namespace ormelk::api {
namespace {

TEST(HeldBytes, WakesAWaiterOnceWhenRoomComes) {
  HeldBytes held(100);
  int woken = 0;
  held.on_release(100, [&] { ++woken; });
  EXPECT_EQ(woken, 1);  // nothing held: room at once

  held.add(80);
  EXPECT_TRUE(held.fits(20));
  EXPECT_FALSE(held.fits(21));
  held.on_release(50, [&] { ++woken; });
  EXPECT_EQ(woken, 1);
  held.add(10);
  EXPECT_EQ(woken, 1);
  held.release(30);  // 60 held
  EXPECT_EQ(woken, 2);
  held.release(60);
  EXPECT_EQ(woken, 2);  // woken once only
  EXPECT_EQ(held.held(), 0u);
}

// Bytes added only when they fit, in one step: concurrent callers never
// take the count past its bound together.
TEST(HeldBytes, TryAddNeverPassesTheBound) {
  HeldBytes held(100);
  EXPECT_TRUE(held.try_add(60));
  EXPECT_FALSE(held.try_add(41));
  EXPECT_TRUE(held.try_add(40));
  EXPECT_FALSE(held.try_add(1));
  EXPECT_EQ(held.held(), 100u);

  HeldBytes shared(1000);
  std::vector<std::thread> threads;
  std::atomic<std::size_t> added{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (shared.try_add(3)) added += 3;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared.held(), added.load());
  EXPECT_LE(shared.held(), 1000u);
}

}  // namespace
}  // namespace ormelk::api
