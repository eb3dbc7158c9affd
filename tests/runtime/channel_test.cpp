/*
 * Tests the four channel kinds of the runtime: unbounded, bounded, one-shot and broadcast. Most
 * tests drive coroutines on a single `io_context`, stepping it with `poll` and checking between
 * steps whether a waiting task has finished. Others cover sends from other threads, cancellation
 * and shutdown while waiting, and a multi-worker `Runtime`. Together the tests pin when each
 * channel reports closed, when a failed send hands its item back, and when queued items are
 * released.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/helpers.hpp"
#include "runtime/runtime.hpp"

namespace zelk::runtime {
namespace {

namespace asio = boost::asio;
using testing::poll;
using testing::run;
using testing::Watched;

// ---------------------------------------------------------------------------
// Unbounded

TEST(ChannelUnbounded, DeliversEverythingInOrderThenEndsWhenEverySenderIsGone) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded_channel<int>();
  auto tx2 = tx;  // a copy keeps the channel open on its own
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx2.send(2));
  // `close()` ends only this sender's part. The channel stays open while the copy is alive, as the
  // next send shows.
  tx.close();
  ASSERT_TRUE(tx2.send(3));
  tx2 = Sender<int>();  // the last sender goes

  auto got = run(ctx, [](Receiver<int>& rx) -> asio::awaitable<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> out;
    // Reads five times though only three items were sent. Once every sender is gone and the queue
    // is empty, each further `recv` yields `nullopt` instead of waiting forever.
    for (int i = 0; i < 5; ++i) out.push_back(co_await rx.recv());
    co_return out;
  }(rx));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, 3, std::nullopt, std::nullopt}));
}

TEST(ChannelUnbounded, TryRecvTellsEmptyFromClosed) {
  auto [tx, rx] = unbounded_channel<std::string>();
  // The channel is still open here, so an empty queue reports `empty`. After the close, the queued
  // item is still delivered, and only then does `closed` appear.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError{TryRecvError::Kind::empty});
  ASSERT_TRUE(tx.send("a"));
  tx.close();
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.try_recv().error(), TryRecvError{TryRecvError::Kind::closed});
  EXPECT_EQ(rx.try_recv().error().text(), "the channel is closed");
}

TEST(ChannelUnbounded, SendToAGoneReceiverFailsAndHandsTheItemBack) {
  auto [tx, rx] = unbounded_channel<std::unique_ptr<int>>();
  { auto gone = std::move(rx); }
  // Sends a move-only item, so a failed send can return it only by moving it into the error.
  auto sent = tx.send(std::make_unique<int>(7));
  ASSERT_FALSE(sent);
  // The error holds the item itself, not just a flag, so the caller gets its value back.
  ASSERT_NE(sent.error().value, nullptr);
  EXPECT_EQ(*sent.error().value, 7);
  EXPECT_EQ(sent.error().text(), "the receiving end is gone");
}

// Destroying the receiver must destroy items still queued, even while a sender is alive; the weak
// pointer shows whether the last owner went away.
TEST(ChannelUnbounded, QueuedItemsAreReleasedWithTheReceiver) {
  auto item = std::make_shared<int>(1);
  std::weak_ptr<int> watch = item;
  auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
  ASSERT_TRUE(tx.send(std::move(item)));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(watch.expired());
}

TEST(ChannelUnbounded, AWaitingReceiverWakesForASendOrTheCloseFromAnotherThread) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded_channel<int>();
  // The receiver is moved into the coroutine, so the task owns it while it waits.
  Watched<std::vector<std::optional<int>>> task(
      ctx, [](Receiver<int> rx) -> asio::awaitable<std::vector<std::optional<int>>> {
        std::vector<std::optional<int>> out;
        out.push_back(co_await rx.recv());
        out.push_back(co_await rx.recv());
        co_return out;
      }(std::move(rx)));
  // After one step the task has found the queue empty and is suspended in its first `recv`.
  poll(ctx);
  ASSERT_FALSE(task.done());

  // The sender is moved to the thread, so the close from that thread is the channel's last sender
  // going away.
  std::thread other([tx = std::move(tx)]() mutable {
    ASSERT_TRUE(tx.send(42));
    tx.close();
  });
  // `restart()` is needed because the earlier `poll` left the context stopped once it ran out of
  // ready work.
  ctx.restart();
  ctx.run();  // returns once the task has finished: its wait counts as work
  other.join();
  ASSERT_TRUE(task.done());
  // The second `recv` sees the close and yields `nullopt` instead of waiting.
  EXPECT_EQ(*task.value(), (std::vector<std::optional<int>>{42, std::nullopt}));
}

// A receive abandoned while it waits must not take the item that arrives later.
TEST(ChannelUnbounded, ACancelledRecvLosesNothing) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded_channel<int>();
  asio::cancellation_signal cancel;
  bool aborted = false;
  // The completion handler records whether the receive ended with `operation_aborted`. Any other
  // exception is dropped.
  asio::co_spawn(ctx, rx.recv(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<int>) {
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const boost::system::system_error& err) {
                     aborted = err.code() == asio::error::operation_aborted;
                   }
                 }));
  poll(ctx);
  // Terminal cancellation is emitted while the receive is suspended, and the following `poll` lets
  // the abort complete.
  cancel.emit(asio::cancellation_type::terminal);
  poll(ctx);
  ASSERT_TRUE(aborted);

  // The item sent after the abort must stay queued, so `try_recv` finds it. A cancelled wait left
  // registered would have taken it.
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(rx.try_recv().value(), 5);
}

// asio's `||` throws away the result of the branch that lost, so a recv woken
// in the same turn as the winning timeout must leave its item in the channel.
TEST(ChannelUnbounded, ARecvThatLosesARaceWithATimeoutKeepsTheItem) {
  using namespace asio::experimental::awaitable_operators;
  using Raced = std::variant<std::optional<int>, std::monostate>;
  asio::io_context ctx;
  ManualClock clock;
  auto [tx, rx] = unbounded_channel<int>();
  // Races a receive against a one-second sleep on the manual clock. Index 0 of the result is the
  // receive, index 1 the timeout.
  Watched<Raced> task(ctx, [](Receiver<int>& rx, Clock& clock) -> asio::awaitable<Raced> {
    co_return co_await (rx.recv() || clock.sleep_for(std::chrono::seconds(1)));
  }(rx, clock));
  poll(ctx);
  clock.advance(std::chrono::seconds(1));  // the timeout's wake is queued first
  // The send comes after the timeout fired but before the context runs, so both branches are ready
  // in the same turn.
  ASSERT_TRUE(tx.send(7));
  poll(ctx);
  ASSERT_TRUE(task.done());
  // The timeout won, so the item must not be consumed by the losing receive.
  EXPECT_EQ(task.value()->index(), 1u);
  EXPECT_EQ(rx.try_recv().value(), 7);
}

// The channel's waits live outside asio's queues; a context shut down with one
// pending must still destroy the waiting task rather than leak it.
TEST(ChannelUnbounded, AContextShutDownWhileARecvWaitsDestroysTheTask) {
  // The channel outlives the context, so the waiting task is the only thing holding the receiver.
  auto [tx, rx] = unbounded_channel<int>();
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    asio::io_context ctx;
    // The shared pointer is moved into the coroutine's arguments, so its lifetime shows whether
    // the coroutine frame was destroyed.
    asio::co_spawn(
        ctx,
        [](Receiver<int> rx, std::shared_ptr<int>) -> asio::awaitable<void> { co_await rx.recv(); }(
                                                       std::move(rx), std::move(alive)),
        [](std::exception_ptr) {});
    poll(ctx);
    // The task is suspended in `recv` and still holds the pointer.
    ASSERT_FALSE(watch.expired());
  }
  // Leaving the block destroys the context, which must destroy the suspended frame and everything
  // it holds.
  EXPECT_TRUE(watch.expired());
  // The receiver went with the task, so the sender learns it.
  EXPECT_FALSE(tx.send(1));
}

// 8 senders each send 20000 numbered pairs. The receiver checks that each sender's numbers arrive
// as 0, 1, 2 and so on, which catches lost, repeated and reordered items.
TEST(ChannelUnbounded, ManySendersOnManyThreadsDeliverEveryItemExactlyOnceAndInOrderPerSender) {
  constexpr int senders = 8;
  constexpr int per_sender = 20000;
  Runtime rt(RuntimeOptions{.workers = 4});
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();

  // Half the senders are plain threads, half are tasks on the runtime's workers.
  std::vector<std::thread> threads;
  for (int s = 0; s < senders / 2; ++s) {
    // Each thread and task takes its own copy of the sender, so the channel stays open until all
    // of them finish.
    threads.emplace_back([s, tx] {
      for (int i = 0; i < per_sender; ++i) ASSERT_TRUE(tx.send({s, i}));
    });
  }
  for (int s = senders / 2; s < senders; ++s) {
    spawn(rt, [s, tx]() -> asio::awaitable<void> {
      for (int i = 0; i < per_sender; ++i) {
        if (!tx.send({s, i})) throw std::logic_error("send failed");
        // Every 64th item the task yields, letting other tasks on the same worker run between its
        // sends.
        if (i % 64 == 0) co_await asio::post(asio::use_awaitable);  // let others interleave
      }
    });
  }
  // Drops the main thread's sender. The receive loop ends only after every copy held by threads
  // and tasks is gone.
  tx.close();

  auto received = rt.block_on([](Receiver<std::pair<int, int>> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(senders, 0);
    while (auto item = co_await rx.recv()) {
      auto [s, i] = *item;
      // Returning an empty vector makes the final comparison fail, since the expected vector has
      // one entry per sender.
      if (next[s] != i) co_return std::vector<int>{};  // lost, duplicated or out of order
      ++next[s];
    }
    co_return next;
  }(std::move(rx)));
  for (auto& t : threads) t.join();
  // Each entry must equal `per_sender`, meaning every item of that sender arrived once and in
  // order.
  EXPECT_EQ(received, std::vector<int>(senders, per_sender));
}

// ---------------------------------------------------------------------------
// Bounded

TEST(ChannelBounded, SendWaitsWhileFullAndGoesOnAsTheReceiverTakes) {
  asio::io_context ctx;
  // Capacity 2: the producer fills both slots and then waits in its third send.
  auto [tx, rx] = bounded_channel<int>(2);
  int sent = 0;
  Watched<bool> producer(ctx, [](BoundedSender<int> tx, int& sent) -> asio::awaitable<bool> {
    for (int i = 0; i < 5; ++i) {
      if (!co_await tx.send(i)) co_return false;
      ++sent;
    }
    co_return true;
  }(std::move(tx), sent));

  poll(ctx);
  EXPECT_EQ(sent, 2);
  EXPECT_FALSE(producer.done());

  // Taking one item frees one slot, and the next step lets the waiting send go on, so `sent`
  // becomes 3.
  EXPECT_EQ(rx.try_recv().value(), 0);
  poll(ctx);
  EXPECT_EQ(sent, 3);

  std::vector<int> rest;
  // Alternates between stepping the producer and taking one item until the remaining four items
  // arrive in order.
  while (rest.size() < 4) {
    poll(ctx);
    if (auto v = rx.try_recv()) rest.push_back(*v);
  }
  EXPECT_EQ(rest, (std::vector<int>{1, 2, 3, 4}));
  poll(ctx);
  EXPECT_TRUE(producer.done());
  // The producer returns true, so none of its five sends failed.
  EXPECT_TRUE(*producer.value());
}

TEST(ChannelBounded, TrySendOnAFullChannelHandsTheItemBack) {
  auto [tx, rx] = bounded_channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("first"));
  // With capacity 1 and one item queued, `try_send` returns at once with the item in the error
  // instead of waiting.
  auto full = tx.try_send("second");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendError<std::string>::Kind::full);
  EXPECT_EQ(full.error().value, "second");
  EXPECT_EQ(full.error().text(), "the channel is full");
}

TEST(ChannelBounded, ASenderWaitingForRoomFailsWithItsItemWhenTheReceiverGoes) {
  asio::io_context ctx;
  auto [tx, rx] = bounded_channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("queued"));
  Watched<std::string> producer(ctx, [](BoundedSender<std::string> tx) -> asio::awaitable<std::string> {
    auto sent = co_await tx.send("waiting");
    co_return sent ? std::string("sent") : sent.error().value;
  }(std::move(tx)));
  poll(ctx);
  ASSERT_FALSE(producer.done());
  { auto gone = std::move(rx); }
  poll(ctx);
  ASSERT_TRUE(producer.done());
  EXPECT_EQ(*producer.value(), "waiting");
}

// ---------------------------------------------------------------------------
// One-shot

TEST(ChannelOneshot, DeliversTheValueOnce) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot<std::string>();
  // The one-shot `recv` waits until a value is sent or the sender goes away.
  Watched<std::optional<std::string>> waiter(ctx, rx.recv());
  poll(ctx);
  ASSERT_FALSE(waiter.done());
  ASSERT_TRUE(tx.send("reply"));
  poll(ctx);
  ASSERT_TRUE(waiter.done());
  EXPECT_EQ(*waiter.value(), "reply");
  // A second `recv` after the value was taken yields `nullopt` instead of waiting.
  EXPECT_EQ(run(ctx, rx.recv()), std::nullopt);  // taken already
}

TEST(ChannelOneshot, ASenderDroppedWithoutSendingWakesTheReceiverWithNothing) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot<int>();
  Watched<std::optional<int>> waiter(ctx, rx.recv());
  poll(ctx);
  ASSERT_FALSE(waiter.done());
  { auto gone = std::move(tx); }
  poll(ctx);
  ASSERT_TRUE(waiter.done());
  EXPECT_EQ(*waiter.value(), std::nullopt);
}

TEST(ChannelOneshot, SendFailsWithTheValueWhenTheReceiverIsGoneOrTheSenderIsSpent) {
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    auto sent = tx.send(3);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().value, 3);
  }
  {
    auto [tx, rx] = oneshot<int>();
    ASSERT_TRUE(tx.send(1));
    // A one-shot sender that already sent refuses further sends and returns the value in the
    // error.
    auto again = tx.send(2);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().value, 2);
  }
}

// ---------------------------------------------------------------------------
// Broadcast

// Takes what is ready now without waiting.
template <class T>
std::vector<BroadcastItem<T>> drain(BroadcastReceiver<T>& rx) {
  // Stops once `try_take` has nothing ready, or right after a Closed item, so the closed marker is
  // always the last entry.
  std::vector<BroadcastItem<T>> out;
  while (auto item = rx.try_take()) {
    const bool closed = std::holds_alternative<Closed>(*item);
    out.push_back(std::move(*item));
    if (closed) break;
  }
  return out;
}

TEST(ChannelBroadcast, EveryReceiverGetsEveryItemInOrder) {
  auto [tx, first] = broadcast<int>(8);
  auto second = tx.subscribe();
  // `send` returns how many receivers the item went to: two here, the first receiver and the one
  // subscribed before it.
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  const std::vector<BroadcastItem<int>> expected{1, 2};
  EXPECT_EQ(drain(first), expected);
  EXPECT_EQ(drain(second), expected);
}

TEST(ChannelBroadcast, ASubscriberSeesOnlyWhatIsSentAfterItSubscribed) {
  auto [tx, early] = broadcast<int>(8);
  tx.send(1);
  // Subscribing starts the new receiver after item 1, so it never sees items sent earlier.
  auto late = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(drain(early), (std::vector<BroadcastItem<int>>{1, 2}));
  EXPECT_EQ(drain(late), (std::vector<BroadcastItem<int>>{2}));
}

TEST(ChannelBroadcast, TheSenderCountsItsReceivers) {
  auto [tx, rx] = broadcast<int>(2);
  EXPECT_EQ(tx.receivers(), 1u);
  {
    auto second = tx.subscribe();
    EXPECT_EQ(tx.receivers(), 2u);
  }
  { auto gone = std::move(rx); }
  // The receiver count drops as each receiver is destroyed, down to zero.
  EXPECT_EQ(tx.receivers(), 0u);
}

TEST(ChannelBroadcast, ItemsSentWhileNobodyListensAreDropped) {
  auto [tx, rx] = broadcast<int>(4);
  { auto gone = std::move(rx); }
  // With no receivers, `send` returns 0 and the item is not kept, so a later subscriber gets
  // nothing.
  EXPECT_EQ(tx.send(1), 0u);
  auto later = tx.subscribe();
  EXPECT_TRUE(drain(later).empty());
}

TEST(ChannelBroadcast, ALaggingReceiverIsToldHowManyItMissedAndGoesOnWithTheOldestHeld) {
  struct Case {
    const char* name;
    int sent;
    std::vector<BroadcastItem<int>> expected;
  };
  // Capacity 4 in each case. Five sends overrun one item, so the lag report is 1 and items 1 to 4
  // follow. After 300 sends only 296 to 299 are held, so 296 items (0 to 295) were missed.
  const std::vector<Case> cases{
      {"within room", 4, {0, 1, 2, 3}},
      {"one over", 5, {Lagged{1}, 1, 2, 3, 4}},
      {"far behind", 300, {Lagged{296}, 296, 297, 298, 299}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, slow] = broadcast<int>(4);
    auto fast = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) {
      tx.send(i);
      // The fast receiver drains after every send, so it never falls behind and never sees a lag
      // report.
      ASSERT_FALSE(drain(fast).empty());  // keeping up never lags
    }
    EXPECT_EQ(drain(slow), c.expected);
  }
}

TEST(ChannelBroadcast, ClosedComesOnlyAfterTheReceiverCaughtUp) {
  auto [tx, rx] = broadcast<int>(4);
  auto tx2 = tx;
  tx.send(1);
  tx.close();
  // `tx2` is still open, so the receiver gets item 1 but no Closed yet.
  EXPECT_EQ(drain(rx), (std::vector<BroadcastItem<int>>{1}));  // one sender left
  tx2.send(2);
  tx2.close();
  // Closed comes only after the last sender closes, and only after item 2 has been taken.
  EXPECT_EQ(drain(rx), (std::vector<BroadcastItem<int>>{2, Closed{}}));
}

TEST(ChannelBroadcast, AnItemIsReleasedOnceEveryReceiverTookItOrWentAway) {
  auto [tx, a] = broadcast<std::shared_ptr<int>>(4);
  auto b = tx.subscribe();
  auto item = std::make_shared<int>(1);
  std::weak_ptr<int> watch = item;
  tx.send(std::move(item));

  drain(a);
  // The broadcast keeps the item while any receiver has not taken it.
  EXPECT_FALSE(watch.expired());  // b has not taken it yet
  { auto gone = std::move(b); }
  // The only receiver that had not taken the item is gone, so the item is released.
  EXPECT_TRUE(watch.expired());
}

TEST(ChannelBroadcast, AWaitingReceiverWakesForASendAndForTheClose) {
  asio::io_context ctx;
  auto [tx, rx] = broadcast<int>(4);
  Watched<std::vector<BroadcastItem<int>>> waiter(
      ctx, [](BroadcastReceiver<int> rx) -> asio::awaitable<std::vector<BroadcastItem<int>>> {
        std::vector<BroadcastItem<int>> out;
        out.push_back(co_await rx.recv());
        out.push_back(co_await rx.recv());
        co_return out;
      }(std::move(rx)));
  poll(ctx);
  tx.send(9);
  poll(ctx);
  // The waiter has received 9 and is now waiting for its second item.
  ASSERT_FALSE(waiter.done());
  tx.close();
  poll(ctx);
  ASSERT_TRUE(waiter.done());
  // The close wakes the waiting receiver with Closed as its second item.
  EXPECT_EQ(*waiter.value(), (std::vector<BroadcastItem<int>>{9, Closed{}}));
}

}  // namespace
}  // namespace zelk::runtime
