#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/detached.hpp"
#include "support/limits.hpp"

namespace zelk::runtime {
namespace {

namespace asio = boost::asio;

// Holds each thread that arrives until `count` have. (Not std::latch: the
// MinGW build's libstdc++ 12 can miss a wake-up in its atomic waits and leave
// a thread asleep for ever.)
class Arrivals {
 public:
  explicit Arrivals(std::size_t count) : left_(count) {}
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--left_ == 0) all_.notify_all();
    all_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  std::size_t left_;
};

TEST(Runtime, BlockOnReturnsTheResultOrRethrows) {
  Runtime rt(RuntimeOptions{.workers = 2});
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 42; }()), 42);
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }()),
               std::runtime_error);
}

TEST(Runtime, RunsTasksOnTheConfiguredNumberOfWorkers) {
  constexpr std::size_t workers = 3;
  Runtime rt(RuntimeOptions{.workers = workers});
  EXPECT_EQ(rt.workers(), workers);

  // Each task holds its thread until all have arrived: only possible when the
  // runtime really runs that many threads at once.
  Arrivals all_arrived(workers);
  auto [tx, rx] = unbounded_channel<std::thread::id>();
  for (std::size_t i = 0; i < workers; ++i) {
    spawn(rt, [tx, &all_arrived]() -> asio::awaitable<void> {
      all_arrived.arrive_and_wait();
      (void)tx.send(std::this_thread::get_id());
      co_return;
    });
  }
  auto ids = rt.block_on(
      [](Receiver<std::thread::id>& rx, std::size_t n) -> asio::awaitable<std::set<std::thread::id>> {
        std::set<std::thread::id> ids;
        for (std::size_t i = 0; i < n; ++i) ids.insert(*co_await rx.recv());
        co_return ids;
      }(rx, workers));
  EXPECT_EQ(ids.size(), workers);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, RunBlockingRunsOffTheWorkersAndResumesOnThem) {
  Runtime rt(RuntimeOptions{.workers = 1});
  struct Seen {
    std::thread::id worker, job, after;
    int value = 0;
  };
  auto seen = rt.block_on([](Runtime& rt) -> asio::awaitable<Seen> {
    Seen s;
    s.worker = std::this_thread::get_id();
    s.value = co_await rt.run_blocking([&s] {
      s.job = std::this_thread::get_id();
      return 7;
    });
    s.after = std::this_thread::get_id();
    co_return s;
  }(rt));
  EXPECT_EQ(seen.value, 7);
  EXPECT_NE(seen.job, seen.worker);
  EXPECT_EQ(seen.after, seen.worker);
}

TEST(Runtime, RunBlockingHandsTheJobsExceptionToTheAwaitingTask) {
  Runtime rt(RuntimeOptions{.workers = 1});
  auto text = rt.block_on([](Runtime& rt) -> asio::awaitable<std::string> {
    try {
      co_await rt.run_blocking([]() -> void { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  }(rt));
  EXPECT_EQ(text, "disk gone");
}

// A task cancelled just as its blocking job returns resumes with the job's
// result and ends as a cancelled task does; the process goes on.
TEST(Runtime, ACancellationThatComesAsTheBlockingJobReturnsStopsOnlyTheTask) {
  // The task and its job share the pool's one thread, so the cancellation the
  // job sends reaches both before the job has returned.
  asio::thread_pool pool(1);
  asio::cancellation_signal stop;
  std::promise<std::exception_ptr> ended;
  int got = 0;
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        got = co_await run_on(pool.get_executor(), [&] {
          stop.emit(asio::cancellation_type::terminal);
          return 7;
        });
      },
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) { ended.set_value(e); }));
  EXPECT_EQ(ended.get_future().get(), nullptr);
  EXPECT_EQ(got, 7);
  pool.join();
}

TEST(Runtime, SpawnBlockingRunsTheJob) {
  Runtime rt(RuntimeOptions{.workers = 1, .blocking_threads = 1});
  std::promise<std::thread::id> ran;
  rt.spawn_blocking([&ran] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
}

// A process on its way out waits for the detached jobs still running, and
// what a job holds (a pipeline) is released before that wait ends: nothing of
// it is still at work while the process's static objects go.
TEST(Detached, AnEndingProcessWaitsForTheJobsAndWhatTheyHold) {
  std::promise<void> release;
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  auto done = run_detached([held = std::move(held), released = release.get_future()]() mutable { released.wait(); });
  EXPECT_FALSE(wait_for_detached_jobs(std::chrono::milliseconds(50))) << "the wait ended while a job still ran";
  release.set_value();
  const auto limit = test::allowing(test::kHandOff);
  ASSERT_TRUE(wait_for_detached_jobs(limit)) << "the job still ran " << limit.count() << " ms after its release";
  EXPECT_TRUE(watch.expired()) << "the wait ended before the job let go of what it held";
}

TEST(Runtime, DestroyingTheRuntimeEndsTasksThatStillWait) {
  ManualClock clock;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    Runtime rt(RuntimeOptions{.workers = 2});
    spawn(rt, [](Clock& clock, std::shared_ptr<int>) -> asio::awaitable<void> {
      co_await clock.sleep_for(std::chrono::hours(1));
    }(clock, std::move(alive)));
    while (clock.waiting() == 0) std::this_thread::yield();
  }
  EXPECT_TRUE(watch.expired());
}

// The crash hook is a terminate handler that reports the current exception.
[[noreturn]] void report_and_abort() {
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "crash hook saw: %s\n", ex.what());
    }
  } else {
    std::fprintf(stderr, "crash hook saw nothing\n");
  }
  std::abort();
}

TEST(RuntimeDeathTest, AnExceptionEscapingASpawnedTaskReachesTheCrashHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::set_terminate(report_and_abort);
        Runtime rt(RuntimeOptions{.workers = 2});
        spawn(rt, []() -> asio::awaitable<void> {
          co_await asio::post(asio::use_awaitable);
          throw std::runtime_error("task failed");
        }());
        rt.join();  // never returns: the process ends first
      },
      "crash hook saw: task failed");
}

TEST(RuntimeDeathTest, AnExceptionEscapingABlockingJobReachesTheCrashHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::set_terminate(report_and_abort);
        Runtime rt(RuntimeOptions{.workers = 1});
        rt.spawn_blocking([] { throw std::runtime_error("job failed"); });
        rt.join();
      },
      "crash hook saw: job failed");
}

}  // namespace
}  // namespace zelk::runtime
