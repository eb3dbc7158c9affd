// The process's async runtime: one multi-thread io_context for tasks and a
// separate pool for blocking work (disk, slow system calls), plus the ways to
// start work on them.
//
// Nothing started here swallows an exception: one that escapes a spawned task,
// a blocking job or a worker ends the process through std::terminate while the
// exception is still current, so the crash hook can report it.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::runtime {

class Runtime;

struct RuntimeOptions {
  std::size_t workers = 0;           // task threads; 0: one per logical processor
  std::size_t blocking_threads = 0;  // blocking pool; 0: as many as workers, at least 4
};

namespace detail {

// Ends the process with `e` as the current exception.
[[noreturn]] void terminate_with(std::exception_ptr e) noexcept;
// Ends the process after a misuse that would otherwise deadlock.
[[noreturn]] void misuse(const char* what) noexcept;

// How many threads of their own still run (see OwnThreads).
class ThreadCount {
 public:
  void add();
  void remove();
  // Whether none runs by `deadline`.
  bool wait_for_none(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable none_;
  std::size_t running_ = 0;
};

struct TerminateOnException {
  void operator()(std::exception_ptr e) const {
    if (e) terminate_with(e);
  }
};

}  // namespace detail

// Where the work that lasts as long as a session gets threads of its own (a
// screen's capture and encoder, the sound recorder). The runtime's `stop`
// requests `stopping`, which such a thread heeds within moments, and its
// `join` waits for them: none runs on while the process exits and its static
// objects go. A default one (a test's) starts threads nobody waits for.
class OwnThreads {
 public:
  OwnThreads() = default;

  const std::stop_token& stopping() const noexcept { return stopping_; }

  // Runs `body()` on a new thread; throws std::system_error when none can be
  // made. What `body` holds is released before the thread counts as ended.
  template <class F>
  void start(F body) const {
    if (count_) count_->add();
    try {
      std::thread([body = std::move(body), count = count_]() mutable {
        {
          F run = std::move(body);
          run();
        }
        if (count) count->remove();
      }).detach();
    } catch (...) {
      if (count_) count_->remove();
      throw;
    }
  }

 private:
  friend class Runtime;
  OwnThreads(std::stop_token stopping, std::shared_ptr<detail::ThreadCount> count)
      : stopping_(std::move(stopping)), count_(std::move(count)) {}

  std::stop_token stopping_;
  std::shared_ptr<detail::ThreadCount> count_;
};

// The blocking pool as a long job sees it: where it runs, and the stop that
// the runtime's `stop` requests. A job that can wait long (a network request)
// heeds it, so that a stopping process is not held by it. Work that lasts as
// long as a session starts on `threads`.
struct BlockingPool {
  template <class Executor>
    requires std::convertible_to<Executor, boost::asio::any_io_executor>
  BlockingPool(Executor executor, std::stop_token stopping = {})  // NOLINT: an executor alone is a pool
      : executor(std::move(executor)), stopping(std::move(stopping)) {}

  boost::asio::any_io_executor executor;
  std::stop_token stopping;
  OwnThreads threads;
};

// Built once by a role's start-up and shared by reference with everything that
// starts work; every member is thread-safe. Destroying it stops and joins.
class Runtime {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  executor_type executor() noexcept { return io_.get_executor(); }
  boost::asio::thread_pool::executor_type blocking_executor() noexcept { return blocking_.get_executor(); }
  std::size_t workers() const noexcept { return threads_.size(); }
  // The blocking pool with the stop that `stop` requests, and the threads
  // of their own that `join` waits for.
  BlockingPool blocking_pool() noexcept;
  OwnThreads own_threads() noexcept { return OwnThreads(stopping_.get_token(), own_threads_); }

  // Runs `fn()` on the blocking pool and does not wait for it.
  template <class F>
  void spawn_blocking(F fn) {
    boost::asio::post(blocking_, [fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
        std::terminate();  // inside the handler, so the exception is still current
      }
    });
  }

  // Runs `fn()` on the blocking pool; the awaiting task resumes on its own
  // executor with the result (or the exception `fn` threw).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn);

  // Runs `task` on the workers and blocks the calling thread until it ends;
  // returns its result or rethrows its exception. Not from a worker thread, and
  // not after `stop`.
  template <class T>
  T block_on(boost::asio::awaitable<T> task);

  // Asks every thread to stop; tasks not yet resumed are not run anymore,
  // and blocking jobs that heed `blocking_pool().stopping` end early.
  void stop();
  // Waits for every thread to end, those of `own_threads` too (for a while:
  // one stuck in a system call does not hold the process forever). Not from
  // one of the runtime's threads.
  void join();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<executor_type> keep_running_;
  boost::asio::thread_pool blocking_;
  std::stop_source stopping_;
  std::vector<std::thread> threads_;
  std::shared_ptr<detail::ThreadCount> own_threads_ = std::make_shared<detail::ThreadCount>();
};

// Starts `task` on `ex` without waiting for it. An exception escaping the task
// ends the process (see above).
void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);
void spawn(Runtime& rt, boost::asio::awaitable<void> task);

// The same for a callable that makes the task. Prefer it for a lambda coroutine
// with captures: the callable is kept alive until the task ends, where
// `spawn(ex, [x] -> awaitable<void> {...}())` would leave the task reading a
// destroyed lambda.
template <class F>
  requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&>
void spawn(const boost::asio::any_io_executor& ex, F make_task) {
  boost::asio::co_spawn(ex, std::move(make_task), detail::TerminateOnException{});
}
template <class F>
  requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&>
void spawn(Runtime& rt, F make_task) {
  spawn(boost::asio::any_io_executor(rt.executor()), std::move(make_task));
}

// Runs `fn()` on `pool` (the blocking pool's executor) and resumes the caller
// on its own executor with the result, or the exception `fn` threw. A job
// cannot be stopped part way, so the caller's cancellation is not passed on to
// it: a cancelled caller still waits for the job's end. (Passed on, it also
// made asio 1.81 throw out of the pool's thread when it came just as the job
// ended, which ended the process.)
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on(boost::asio::any_io_executor pool, F fn) {
  using R = std::invoke_result_t<F&>;
  const auto unstoppable = [] {
    return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
  };
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(
        pool,
        [fn = std::move(fn)]() mutable -> boost::asio::awaitable<void> {
          fn();
          co_return;
        },
        unstoppable());
  } else {
    // Carried in an optional: asio needs a default value for the failure path.
    auto result = co_await boost::asio::co_spawn(
        pool,
        [fn = std::move(fn)]() mutable -> boost::asio::awaitable<std::optional<R>> {
          co_return std::optional<R>(fn());
        },
        unstoppable());
    co_return std::move(*result);
  }
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Runtime::run_blocking(F fn) {
  return run_on(blocking_.get_executor(), std::move(fn));
}

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  if (io_.get_executor().running_in_this_thread()) detail::misuse("block_on called from a runtime worker");
  if (io_.stopped()) detail::misuse("block_on called after the runtime stopped");
  // Shared, so the task may still be leaving set_value when the caller returns.
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  boost::asio::co_spawn(
      io_,
      [done, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            done->set_value();
          } else {
            done->set_value(co_await std::move(task));
          }
        } catch (...) {
          done->set_exception(std::current_exception());
        }
      },
      detail::TerminateOnException{});
  return result.get();
}

}  // namespace zelk::runtime
