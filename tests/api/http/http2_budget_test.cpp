// The server-wide count of bytes its HTTP/2 connections hold: a waiter is
// woken once, at once when its bytes already fit, else by the next release.
#include <gtest/gtest.h>

#include "api/http/http2_budget.hpp"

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

}  // namespace
}  // namespace ormelk::api
