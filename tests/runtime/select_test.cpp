/*
 * Tests select, which awaits several sources at once (channel, broadcast and oneshot receivers,
 * and sleeps) and returns a variant whose index names the source that won and whose alternative
 * holds that source's result. The tests drive select either on an io_context they own, through
 * poll and run, or on a multi-thread Runtime. They check that only a ready source is taken and
 * that a closed channel reports its end as nullopt. They also check that ready sources win fairly
 * and that losing or cancelled waits take no item. A Sleep may be passed by value or by reference,
 * so one deadline can span several selects.
 */
#include "runtime/select.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/helpers.hpp"
#include "runtime/runtime.hpp"

namespace zelk::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::poll;
using testing::run;
using testing::Watched;

TEST(Select, TakesFromTheReadySourceOnly) {
  asio::io_context ctx;
  auto [tx_a, rx_a] = unbounded_channel<int>();
  auto [tx_b, rx_b] = unbounded_channel<std::string>();
  // Only b holds an item, so the result must be index 1.
  ASSERT_TRUE(tx_b.send("b"));
  auto got = run(ctx, select(rx_a, rx_b));
  ASSERT_EQ(got.index(), 1u);
  EXPECT_EQ(std::get<1>(got), std::optional<std::string>("b"));
}

TEST(Select, WaitsUntilASourceBecomesReady) {
  asio::io_context ctx;
  auto [tx_a, rx_a] = unbounded_channel<int>();
  auto [tx_b, rx_b] = unbounded_channel<int>();
  // Watched lets the test look at the task while it is still suspended.
  Watched<SelectResult<Receiver<int>&, Receiver<int>&>> task(ctx, select(rx_a, rx_b));
  poll(ctx);
  ASSERT_FALSE(task.done());
  // The send comes from another thread, so waking the select has to cross threads; ctx.run() then
  // runs the woken task to its end.
  std::thread other([&] { ASSERT_TRUE(tx_b.send(8)); });
  ctx.restart();
  ctx.run();
  other.join();
  ASSERT_TRUE(task.done());
  ASSERT_EQ(task.value()->index(), 1u);
  EXPECT_EQ(std::get<1>(*task.value()), 8);
}

TEST(Select, AClosedChannelIsReadyWithItsEnd) {
  asio::io_context ctx;
  auto [tx_a, rx_a] = unbounded_channel<int>();
  auto [tx_b, rx_b] = unbounded_channel<int>();
  // Closing b's sender makes rx_b ready with its end, while rx_a, open and empty, keeps waiting.
  tx_b.close();
  auto got = run(ctx, select(rx_a, rx_b));
  ASSERT_EQ(got.index(), 1u);
  EXPECT_EQ(std::get<1>(got), std::nullopt);
}

// Both sources ready every round: each must win a fair share.
TEST(Select, ChoosesFairlyAmongSourcesReadyAtTheSameTime) {
  // Both channels are loaded with every item before selecting, so both are ready in every round.
  constexpr int rounds = 2000;
  asio::io_context ctx;
  auto [tx_a, rx_a] = unbounded_channel<int>();
  auto [tx_b, rx_b] = unbounded_channel<int>();
  for (int i = 0; i < rounds; ++i) {
    ASSERT_TRUE(tx_a.send(i));
    ASSERT_TRUE(tx_b.send(i));
  }
  auto wins = run(ctx, [](Receiver<int>& a, Receiver<int>& b) -> asio::awaitable<std::array<int, 2>> {
    std::array<int, 2> wins{};
    // The result's index counts a win directly for the source that supplied the item.
    for (int i = 0; i < rounds; ++i) ++wins[(co_await select(a, b)).index()];
    co_return wins;
  }(rx_a, rx_b));
  // Each source must win more than 40 percent: with 2000 rounds, over 800 each. A select that
  // always took the first ready source would score 2000 and 0.
  EXPECT_GT(wins[0], rounds * 4 / 10);
  EXPECT_GT(wins[1], rounds * 4 / 10);
}

TEST(Select, TheLosingSourceKeepsItsItem) {
  asio::io_context ctx;
  auto [tx_a, rx_a] = unbounded_channel<int>();
  auto [tx_b, rx_b] = unbounded_channel<int>();
  constexpr int items = 200;
  for (int i = 0; i < items; ++i) {
    ASSERT_TRUE(tx_a.send(i));
    ASSERT_TRUE(tx_b.send(1000 + i));
  }
  // The channels are closed after all sends, so each receiver must deliver its queued items before
  // reporting its end.
  tx_a.close();
  tx_b.close();
  // Selecting until both report their end must see every item exactly once, in order per source.
  auto seen =
      run(ctx, [](Receiver<int>& a, Receiver<int>& b) -> asio::awaitable<std::array<std::vector<int>, 2>> {
        std::array<std::vector<int>, 2> seen;
        std::array<bool, 2> ended{};
        while (!ended[0] || !ended[1]) {
          auto got = co_await select(a, b);
          // Both alternatives are optional<int>, so one reference covers either winner; nullopt
          // marks that source's end.
          const auto& item = got.index() == 0 ? std::get<0>(got) : std::get<1>(got);
          if (item)
            seen[got.index()].push_back(*item);
          else
            ended[got.index()] = true;
        }
        co_return seen;
      }(rx_a, rx_b));
  ASSERT_EQ(seen[0].size(), static_cast<std::size_t>(items));
  ASSERT_EQ(seen[1].size(), static_cast<std::size_t>(items));
  for (int i = 0; i < items; ++i) {
    EXPECT_EQ(seen[0][i], i);
    EXPECT_EQ(seen[1][i], 1000 + i);
  }
}

// Senders on other threads, timeouts firing from yet another, the selecting
// task on a multi-thread runtime: every item still arrives exactly once.
TEST(Select, UnderConcurrentSendsAndTimeoutsEveryItemArrivesExactlyOnce) {
  // 20000 items per sender on 4 workers gives the races between sends, timeouts and the selecting
  // task many chances to occur.
  constexpr int per_sender = 20000;
  Runtime rt(RuntimeOptions{.workers = 4});
  ManualClock clock;
  auto [tx_a, rx_a] = unbounded_channel<int>();
  auto [tx_b, rx_b] = unbounded_channel<int>();
  std::atomic<bool> done{false};

  std::vector<std::thread> threads;
  for (auto* tx : {&tx_a, &tx_b}) {
    // Each thread takes a sender by move; once the thread's lambda is destroyed, that sender is
    // gone and the loop below can see the channel's end.
    threads.emplace_back([tx = std::move(*tx)]() mutable {
      for (int i = 0; i < per_sender; ++i) ASSERT_TRUE(tx.send(i));
    });
  }
  // The manual clock is advanced 1 ms at a time from its own thread, so sleeps fire while items
  // are being sent.
  std::thread ticker([&] {
    while (!done) {
      clock.advance(std::chrono::milliseconds(1));
      std::this_thread::yield();
    }
  });

  auto next = rt.block_on(
      [](Receiver<int>& a, Receiver<int>& b, Clock& clock) -> asio::awaitable<std::array<int, 3>> {
        // For each channel, the next expected value, which equals the number of items received so
        // far; the third slot counts timeouts.
        std::array<int, 3> next{};  // next item per channel, then timeouts seen
        std::array<bool, 2> ended{};
        while (!ended[0] || !ended[1]) {
          // A fresh 1 ms sleep each round means a timeout can win any round while items are still
          // arriving.
          auto got = co_await select(a, b, clock.sleep_for(std::chrono::milliseconds(1)));
          if (got.index() == 2) {
            ++next[2];
            continue;
          }
          const auto& item = got.index() == 0 ? std::get<0>(got) : std::get<1>(got);
          if (!item) {
            ended[got.index()] = true;
          } else if (*item != next[got.index()]++) {
            co_return std::array<int, 3>{-1, -1, -1};  // lost, duplicated or out of order
          }
        }
        co_return next;
      }(rx_a, rx_b, clock));
  // Set only after block_on has returned, so the ticker keeps firing sleeps for as long as the
  // loop runs.
  done = true;
  ticker.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(next[0], per_sender);
  EXPECT_EQ(next[1], per_sender);
}

TEST(Select, ASleepWinsWhenNothingArrivesInTime) {
  asio::io_context ctx;
  ManualClock clock;
  auto [tx, rx] = unbounded_channel<int>();
  // The Sleep is passed by value, so the select owns it.
  Watched<SelectResult<Receiver<int>&, Sleep>> task(ctx, select(rx, clock.sleep_for(5s)));
  poll(ctx);
  // 4 s is still short of the 5 s deadline.
  clock.advance(4s);
  poll(ctx);
  ASSERT_FALSE(task.done());
  clock.advance(1s);
  poll(ctx);
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.value()->index(), 1u);

  // The receiver that lost still gets what comes later.
  ASSERT_TRUE(tx.send(3));
  // The value sent after the sleep won is still received, so the finished select holds nothing
  // back from rx.
  EXPECT_EQ(rx.try_recv().value(), 3);
}

TEST(Select, OneDeadlineCanSpanManySelects) {
  asio::io_context ctx;
  ManualClock clock;
  auto [tx, rx] = unbounded_channel<int>();
  // One Sleep is shared by reference among three selects, with its deadline fixed at 10 s from
  // now.
  auto deadline = clock.sleep_for(10s);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  // An item is ready, so rx wins while the deadline stays armed for the next select.
  EXPECT_EQ(run(ctx, select(rx, deadline)).index(), 0u);
  EXPECT_EQ(run(ctx, select(rx, deadline)).index(), 0u);
  Watched<SelectResult<Receiver<int>&, Sleep&>> task(ctx, select(rx, deadline));
  poll(ctx);
  // 10 s after the Sleep was made, its deadline is reached, though two selects have passed in
  // between.
  clock.advance(10s);
  poll(ctx);
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.value()->index(), 1u);
}

TEST(Select, WorksAcrossEveryKindOfSource) {
  asio::io_context ctx;
  ManualClock clock;
  auto [req_tx, req_rx] = unbounded_channel<int>();
  auto [out_tx, out_rx] = broadcast<std::string>(4);
  auto [reply_tx, reply_rx] = oneshot<int>();
  // Only the oneshot has a value, so index 2 wins over the empty channel, the broadcast and the
  // pending sleep.
  ASSERT_TRUE(reply_tx.send(7));
  auto got = run(ctx, select(req_rx, out_rx, reply_rx, clock.sleep_for(1s)));
  ASSERT_EQ(got.index(), 2u);
  EXPECT_EQ(std::get<2>(got), 7);

  out_tx.send("event");
  auto got2 = run(ctx, select(req_rx, out_rx, clock.sleep_for(1s)));
  ASSERT_EQ(got2.index(), 1u);
  // A broadcast source yields a BroadcastItem rather than a bare value.
  EXPECT_EQ(std::get<1>(got2), BroadcastItem<std::string>("event"));

  Watched<SelectResult<Receiver<int>&, BroadcastReceiver<std::string>&, Sleep>> task(
      ctx, select(req_rx, out_rx, clock.sleep_for(1s)));
  poll(ctx);
  // With nothing sent, the 1 s sleep is the only source that can become ready.
  clock.advance(1s);
  poll(ctx);
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.value()->index(), 2u);
}

TEST(Select, ACancelledSelectLosesNothing) {
  asio::io_context ctx;
  auto [tx_a, rx_a] = unbounded_channel<int>();
  auto [tx_b, rx_b] = unbounded_channel<int>();
  asio::cancellation_signal cancel;
  bool finished = false;
  asio::co_spawn(ctx, select(rx_a, rx_b),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr e, auto) { finished = e != nullptr; }));
  poll(ctx);
  // Terminal cancellation arrives while both receivers are waiting.
  cancel.emit(asio::cancellation_type::terminal);
  poll(ctx);
  ASSERT_TRUE(finished);
  // Items sent after the cancellation must still reach their receivers, showing that the cancelled
  // waits neither took nor kept them.
  ASSERT_TRUE(tx_a.send(1));
  ASSERT_TRUE(tx_b.send(2));
  EXPECT_EQ(rx_a.try_recv().value(), 1);
  EXPECT_EQ(rx_b.try_recv().value(), 2);
}

}  // namespace
}  // namespace zelk::runtime
