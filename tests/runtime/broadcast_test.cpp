/*
 * Checks a broadcast channel in which each receiver reads at its own pace from a bounded store of
 * recent items. `make_broadcast` gives a sender that can be copied, and `subscribe` gives a
 * receiver that sees items sent from then on. Most tests read with `try_recv`, which returns
 * nothing when no result is ready, and otherwise an item, a lag notice or a closed mark. The rest
 * use the awaitable `recv` with another thread, a time-out, or a context that ends early.
 */
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>
#include <vector>
#include "frame_sentinel.hpp"

namespace ormelk::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Stops at the first result that is not an item, and that result is used up by the call.
std::vector<int> drain(BroadcastReceiver<int>& rx) {
  std::vector<int> items;
  while (auto r = rx.try_recv()) {
    if (!r->has_item()) break;
    items.push_back(r->item());
  }
  return items;
}

TEST(Broadcast, EveryReceiverSeesEveryLaterItemInOrder) {
  auto tx = make_broadcast<int>(8);
  // `send` returns how many receivers are subscribed, and an item sent to none is not kept for
  // later ones.
  EXPECT_EQ(tx.send(0), 0u) << "nobody listens";
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send(1), 1u);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(tx.send(3), 2u);
  EXPECT_EQ(drain(a), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(drain(b), (std::vector<int>{2, 3}));
  EXPECT_FALSE(a.try_recv()) << "nothing more is ready";
}

TEST(Broadcast, NothingIsKeptWhileNobodyListens) {
  auto tx = make_broadcast<std::shared_ptr<int>>(4);
  auto item = std::make_shared<int>(7);
  std::weak_ptr<int> watch = item;
  {
    auto rx = tx.subscribe();
    // The pointer is moved in, so the channel holds the only reference and `watch` tells when it
    // lets go.
    tx.send(std::move(item));
  }
  EXPECT_TRUE(watch.expired()) << "the last receiver's end frees what was kept";
  EXPECT_EQ(tx.send(std::make_shared<int>(8)), 0u);
  auto late = tx.subscribe();
  EXPECT_FALSE(late.try_recv());
}

TEST(Broadcast, AReceiverThatFallsBehindGetsTheLagThenTheOldestKeptItem) {
  struct Case {
    int sends;
    std::uint64_t lag;  // 0 = no lag notice
    int first;
  };
  const std::size_t capacity = 4;
  // With room for 4 items, 11 sends keep 7 to 10: items 0 to 6 are lost, so the lag is 7 and the
  // first item read is 7. Exactly 4 sends fill the store without loss.
  for (const Case& c : {Case{4, 0, 0}, Case{5, 1, 1}, Case{11, 7, 7}}) {
    auto tx = make_broadcast<int>(capacity);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sends; ++i) tx.send(i);
    auto r = rx.try_recv();
    ASSERT_TRUE(r);
    if (c.lag != 0) {
      ASSERT_TRUE(r->lagged()) << c.sends;
      EXPECT_EQ(r->skipped(), c.lag);
      r = rx.try_recv();
      ASSERT_TRUE(r);
    }
    ASSERT_TRUE(r->has_item()) << c.sends;
    EXPECT_EQ(r->item(), c.first);
    // One kept item was already read above, so 3 of the 4 remain.
    EXPECT_EQ(drain(rx).size(), capacity - 1);
  }
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAfterTheKeptItems) {
  auto tx = std::make_optional(make_broadcast<int>(4));
  auto rx = tx->subscribe();
  // A copy counts as a sender of its own, so the channel stays open until both are gone.
  auto copy = std::make_optional(*tx);
  tx->send(1);
  tx.reset();
  EXPECT_EQ(rx.try_recv()->item(), 1);
  EXPECT_FALSE(rx.try_recv()) << "a copy still sends";
  copy->send(2);
  copy.reset();
  EXPECT_EQ(rx.try_recv()->item(), 2);
  // Closed is a lasting state: asking again gives the same answer.
  EXPECT_TRUE(rx.try_recv()->closed());
  EXPECT_TRUE(rx.try_recv()->closed());
}

asio::awaitable<std::vector<std::string>> collect(BroadcastReceiver<std::string> rx) {
  std::vector<std::string> seen;
  for (;;) {
    auto r = co_await rx.recv();
    if (r.closed()) break;
    // A lag notice is passed over here. The test below sends 100 items into a store of 256, so
    // none can occur.
    if (r.has_item()) seen.push_back(r.item());
  }
  co_return seen;
}

TEST(Broadcast, SendsFromAnotherThreadWakeAWaitingReceiver) {
  Runtime rt(2);
  auto tx = std::make_optional(make_broadcast<std::string>(256));
  auto rx = tx->subscribe();
  std::thread sender([&tx] {
    for (int i = 0; i < 100; ++i) tx->send(std::to_string(i));
    // Dropping the last sender is what ends the loop in `collect`; without it `block_on` would not
    // return.
    tx.reset();
  });
  auto seen = rt.block_on(collect(std::move(rx)));
  sender.join();
  ASSERT_EQ(seen.size(), 100u);
  EXPECT_EQ(seen.front(), "0");
  EXPECT_EQ(seen.back(), "99");
}

asio::awaitable<void> recv_after_time_out(BroadcastReceiver<int>* rx, BroadcastSender<int> tx,
                                          std::vector<int>* got) {
  auto limited = with_timeout(rx->recv(), 1ms);
  auto none = co_await std::move(limited);
  // An item here would mean the first `recv` did not time out; the -1 would then show up in `got`.
  if (none) got->push_back(-1);
  // Sent after the timed-out `recv` was dropped: the item must go to the next `recv` and not to
  // the abandoned one.
  tx.send(5);
  auto r = co_await rx->recv();
  got->push_back(r.item());
}

TEST(Broadcast, ACancelledRecvLosesNoItem) {
  asio::io_context ctx;
  auto tx = make_broadcast<int>(4);
  auto rx = tx.subscribe();
  std::vector<int> got;
  asio::co_spawn(ctx, recv_after_time_out(&rx, tx, &got), asio::detached);
  ctx.run();
  EXPECT_EQ(got, std::vector<int>{5});
}

using test::FrameSentinel;

asio::awaitable<void> listen(BroadcastSender<int> tx,
                             std::shared_ptr<std::atomic<bool>> destroyed) {
  FrameSentinel sentinel{destroyed};
  // The frame holds both the sender and the receiver, so the channel cannot close and `recv` stays
  // parked.
  auto rx = tx.subscribe();
  co_await rx.recv();
}

TEST(Broadcast, AParkedReceiverIsFreedWithItsContext) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, listen(make_broadcast<int>(4), destroyed), asio::detached);
    ctx.poll();  // run() would wait for the parked task
    EXPECT_FALSE(*destroyed);
  }
  // Destroying the context destroys the parked frame, though the coroutine never finished.
  EXPECT_TRUE(*destroyed);
}

}  // namespace
}  // namespace ormelk::runtime
