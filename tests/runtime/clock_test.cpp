/*
 * Exercises the clock abstraction through a manual clock, whose time moves only when a test
 * advances it, and through the default clock, which follows real time. Sleepers are coroutines
 * spawned on an io_context that the test owns. Each test moves the manual clock and then polls the
 * context, so only the wake-ups made due by that move can run. A shared log records the order of
 * wake-ups, and waiting() counts the sleepers still registered. Wall time and monotonic time are
 * checked separately: sleeps follow monotonic time only.
 */
#include "runtime/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/helpers.hpp"

namespace zelk::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using testing::poll;
using testing::run;

// The name is appended only after the sleep completes, so the order of the log is the order of the
// wake-ups.
asio::awaitable<void> sleep_and_log(Clock& clock, steady_clock::duration d, std::string name,
                                    std::vector<std::string>& log) {
  co_await clock.sleep_for(d);
  log.push_back(name);
}

TEST(ClockManual, WakesDueSleepersInDeadlineOrderAndNoOthers) {
  asio::io_context ctx;
  ManualClock clock;
  std::vector<std::string> log;
  // The sleepers are spawned out of deadline order, with two at 10 s; the expected log requires
  // equal deadlines to wake in the order they were registered.
  for (auto [d, name] : std::vector<std::pair<steady_clock::duration, std::string>>{
           {30s, "30s"}, {10s, "10s first"}, {20s, "20s"}, {10s, "10s second"}}) {
    asio::co_spawn(ctx, sleep_and_log(clock, d, name, log), asio::detached);
  }
  // Each coroutine runs until it suspends in sleep_for, so all four are registered before the
  // clock moves.
  poll(ctx);
  EXPECT_EQ(clock.waiting(), 4u);

  // 9 s is short of the earliest deadline of 10 s, so nothing may wake.
  clock.advance(9s);
  poll(ctx);
  EXPECT_TRUE(log.empty());

  // 9 s + 16 s = 25 s passes the 10 s and 20 s deadlines but not the 30 s one.
  clock.advance(16s);  // now 25 s
  poll(ctx);
  EXPECT_EQ(log, (std::vector<std::string>{"10s first", "10s second", "20s"}));
  EXPECT_EQ(clock.waiting(), 1u);

  // 25 s + 5 s = 30 s lands exactly on the last deadline, so a deadline equal to the current time
  // counts as due.
  clock.advance(5s);
  poll(ctx);
  EXPECT_EQ(log.back(), "30s");
  EXPECT_EQ(clock.waiting(), 0u);
}

TEST(ClockManual, ASleepWhoseDeadlineHasPassedEndsAtOnce) {
  asio::io_context ctx;
  ManualClock clock;
  clock.advance(1h);
  // Each run returns only if its sleep finishes without the clock moving: a past deadline, a zero
  // duration and a negative duration must all end at once and leave no sleeper registered.
  run(ctx, clock.sleep_until(clock.now_mono() - 1s));
  run(ctx, clock.sleep_for(0s));
  run(ctx, clock.sleep_for(-5s));
  EXPECT_EQ(clock.waiting(), 0u);
}

TEST(ClockManual, AdvanceMovesBothTimesAndSetWallOnlyTheWallTime) {
  // The wall time starts 1000 s after the epoch, so reading 1005 s shows that advance moved it by
  // exactly 5 s.
  ManualClock clock(system_clock::time_point(1000s));
  const auto mono = clock.now_mono();
  clock.advance(5s);
  EXPECT_EQ(clock.now_wall(), system_clock::time_point(1005s));
  EXPECT_EQ(clock.now_mono(), mono + 5s);

  // set_wall may move wall time backwards while monotonic time stays where advance left it.
  clock.set_wall(system_clock::time_point(50s));  // the user set the clock back
  EXPECT_EQ(clock.now_wall(), system_clock::time_point(50s));
  EXPECT_EQ(clock.now_mono(), mono + 5s);
}

TEST(ClockManual, SettingTheWallTimeWakesNoSleeper) {
  asio::io_context ctx;
  ManualClock clock;
  std::vector<std::string> log;
  asio::co_spawn(ctx, sleep_and_log(clock, 1s, "woke", log), asio::detached);
  poll(ctx);
  // A jump of a day in wall time must not reach a 1 s monotonic deadline.
  clock.set_wall(clock.now_wall() + 24h);
  poll(ctx);
  EXPECT_TRUE(log.empty());
  // Only advancing monotonic time reaches the deadline.
  clock.advance(1s);
  poll(ctx);
  EXPECT_EQ(log, std::vector<std::string>{"woke"});
}

TEST(ClockManual, AnAbandonedSleepIsNoLongerWaitedOn) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  ManualClock clock;
  auto [tx, rx] = unbounded_channel<int>();
  testing::Watched<std::variant<std::optional<int>, std::monostate>> task(
      ctx,
      [](Receiver<int>& rx,
         Clock& clock) -> asio::awaitable<std::variant<std::optional<int>, std::monostate>> {
        // asio's own operator: the sleep is an awaitable<void> as well.
        co_return co_await (rx.recv() || clock.sleep_for(1min));
      }(rx, clock));
  poll(ctx);
  // The race is suspended with its sleep registered.
  EXPECT_EQ(clock.waiting(), 1u);
  // The item lets recv win the || race, and asio then cancels the losing sleep.
  ASSERT_TRUE(tx.send(4));
  poll(ctx);
  ASSERT_TRUE(task.done());
  EXPECT_EQ(std::get<0>(*task.value()), 4);
  // The cancelled sleep must remove itself from the clock; otherwise this count would stay at 1.
  EXPECT_EQ(clock.waiting(), 0u);
}

TEST(ClockSystem, ASleepEndsNoEarlierThanItsDeadline) {
  asio::io_context ctx;
  Clock& clock = default_clock();
  // This is a real wait of 2 ms, so the check holds only if the sleep ends at or after the
  // deadline.
  const auto deadline = clock.now_mono() + 2ms;
  run(ctx, clock.sleep_until(deadline));
  EXPECT_GE(clock.now_mono(), deadline);
}

TEST(ClockSystem, AnEndlessSleepDoesNotOverflowAndLosesToAReadySource) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded_channel<int>();
  ASSERT_TRUE(tx.send(1));
  // Adding the maximum duration to the current time could overflow to a deadline in the past;
  // ready() being false shows the sleep is not already treated as over.
  auto forever = default_clock().sleep_for(steady_clock::duration::max());
  EXPECT_FALSE(forever.ready());
  using namespace asio::experimental::awaitable_operators;
  // The channel already holds 1, so recv wins and the endless sleep is cancelled, which lets run
  // return.
  auto got = run(ctx, [](Receiver<int>& rx, Sleep forever) -> asio::awaitable<std::optional<int>> {
    auto r = co_await (rx.recv() || std::move(forever));
    co_return std::get<0>(r);
  }(rx, std::move(forever)));
  EXPECT_EQ(got, 1);
}

}  // namespace
}  // namespace zelk::runtime
