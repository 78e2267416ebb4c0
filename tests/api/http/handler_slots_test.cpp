// The server's handler slots: taken while free, then given in the order
// they were waited for, each waiter once; a dropped slot passes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/http/handler_slots.hpp"

namespace ormelk::api {
namespace {

TEST(HandlerSlots, GivesSlotsBackInTheOrderTheyWereWaitedFor) {
  auto slots = HandlerSlots::make(2);
  auto a = slots->try_take();
  auto b = slots->try_take();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(slots->try_take());

  std::vector<std::string> order;
  std::vector<HandlerSlots::Lease> kept;
  slots->wait([&](HandlerSlots::Lease slot) {
    order.push_back("first");
    kept.push_back(std::move(slot));
  });
  // A waiter that cannot use its slot drops it: it goes to the next.
  slots->wait([&](HandlerSlots::Lease) { order.push_back("dropped"); });
  slots->wait([&](HandlerSlots::Lease slot) {
    order.push_back("third");
    kept.push_back(std::move(slot));
  });
  EXPECT_EQ(slots->waiting(), 3u);

  a.reset();
  EXPECT_EQ(order, (std::vector<std::string>{"first"}));
  // Nobody overtakes those in line.
  EXPECT_FALSE(slots->try_take());
  b.reset();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "dropped", "third"}));
  EXPECT_EQ(slots->taken(), 2u);
  EXPECT_EQ(slots->waiting(), 0u);

  kept.clear();
  EXPECT_EQ(slots->taken(), 0u);
  bool at_once = false;
  slots->wait([&](HandlerSlots::Lease) { at_once = true; });
  EXPECT_TRUE(at_once);
  EXPECT_EQ(slots->taken(), 0u);
}

}  // namespace
}  // namespace ormelk::api
