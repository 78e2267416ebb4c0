// The line of a connection's bodies waiting for credit: a stream that leaves
// while it waits in the server's line takes its wait out of that line at
// once, and a grant that comes for it afterwards is told apart.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "api/http/h2/credit_line.hpp"

namespace ormelk::api::h2 {
namespace {

struct CreditLineFixture {
  std::shared_ptr<BytePool> pool = std::make_shared<BytePool>(100);
  std::shared_ptr<Account> holder = std::make_shared<Account>(pool, 1000);
  std::shared_ptr<Account> bodies = std::make_shared<Account>(pool, 1000);
  Reservation held = holder->take(80);
  CreditLine line{bodies};
};

TEST(CreditLine, AStreamThatLeavesWhileWaitingLeavesNoWaiter) {
  CreditLineFixture f;
  const StreamRef first{1, 1}, second{3, 2};
  f.line.join(first);
  f.line.join(second);
  f.line.join(first);
  ASSERT_EQ(f.line.front()->serial, first.serial);
  std::optional<Reservation> got;
  f.line.wait(first, 50, [&](Reservation room) { got = std::move(room); });
  EXPECT_TRUE(f.line.waiting());
  EXPECT_EQ(f.pool->waiting(), 1u);
  // The stream is reset: its wait goes, and room given back goes to nobody.
  f.line.leave(first);
  EXPECT_FALSE(f.line.waiting());
  EXPECT_EQ(f.pool->waiting(), 0u);
  EXPECT_EQ(f.line.front()->serial, second.serial);
  f.held.reset();
  EXPECT_FALSE(got);
  EXPECT_EQ(f.pool->held(), 0u);
  // A grant for a wait withdrawn is not the line's.
  EXPECT_FALSE(f.line.granted(first));
}

TEST(CreditLine, AGrantEndsTheWaitOfTheFirstInLine) {
  CreditLineFixture f;
  const StreamRef first{1, 1};
  f.line.join(first);
  std::optional<Reservation> got;
  f.line.wait(first, 50, [&](Reservation room) { got = std::move(room); });
  f.held.reset();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes(), 50u);
  EXPECT_TRUE(f.line.granted(first));
  EXPECT_FALSE(f.line.waiting());
  EXPECT_TRUE(f.line.empty());
}

// The line of a connection that ends leaves the server's line with it.
TEST(CreditLine, ClearingTheLineWithdrawsItsWait) {
  CreditLineFixture f;
  auto other = std::make_shared<Account>(f.pool, 1000);
  auto alive = std::make_shared<int>(0);
  std::optional<Reservation> got;
  {
    CreditLine line(f.bodies);
    line.join({1, 1});
    line.wait({1, 1}, 50, [](Reservation) {});
    other->wait(10, alive, [&](Reservation room) { got = std::move(room); });
    EXPECT_EQ(f.pool->waiting(), 2u);
  }
  // The waiter behind it is served at once: 10 more fit beside the 80.
  EXPECT_EQ(f.pool->waiting(), 0u);
  ASSERT_TRUE(got);
  EXPECT_EQ(f.pool->held(), 90u);
}

}  // namespace
}  // namespace ormelk::api::h2
