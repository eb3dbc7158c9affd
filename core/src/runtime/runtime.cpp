/*
 * Runs the task workers and the blocking pool, and counts threads that must end before the process
 * does. The constructor starts the workers on `io_`, kept busy by a work guard. `stop` requests
 * the shared stop token, drops the guard and stops both pools. `join` must follow it: it joins the
 * workers, then the pool, then waits a bounded time for each `ThreadCount` to reach zero. The
 * `ThreadCount` used for detached jobs is heap-allocated and never freed.
 */
#include "runtime/runtime.hpp"

#include "runtime/detached.hpp"

#include <algorithm>
#include <cstdio>

namespace zelk::runtime {

namespace asio = boost::asio;

namespace {

// How long `join` waits for the threads of their own after the stop: each
// heeds it within a frame or a sound packet, also on a slow machine.
constexpr std::chrono::seconds kOwnThreadsGrace{10};

std::size_t worker_count(std::size_t asked) {
  if (asked != 0) return asked;
  // The 1u floor covers `hardware_concurrency()` returning 0. With 8 logical processors this
  // yields 8.
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t blocking_count(const RuntimeOptions& options) {
  if (options.blocking_threads != 0) return options.blocking_threads;
  // With 2 workers the blocking pool gets 4 threads; with 8 workers it gets 8.
  return std::max<std::size_t>(4, worker_count(options.workers));
}

}  // namespace

namespace detail {

void terminate_with(std::exception_ptr e) noexcept {
  try {
    // Rethrowing inside `try` makes `e` current in the handler, so terminate sees it.
    std::rethrow_exception(e);
  } catch (...) {
    std::terminate();
  }
}

void ThreadCount::add() {
  const std::lock_guard lock(mutex_);
  ++running_;
}

void ThreadCount::remove() {
  const std::lock_guard lock(mutex_);
  // This notifies only on reaching zero; the predicate in `wait_for_none` also covers a count
  // already at zero.
  if (--running_ == 0) none_.notify_all();
}

bool ThreadCount::wait_for_none(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // This returns false when the deadline passes with threads still counted.
  return none_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

ThreadCount& detached_jobs() {
  // It is leaked on purpose so that it outlives static destruction.
  static auto* const jobs = new ThreadCount();
  return *jobs;
}

void misuse(const char* what) noexcept {
  std::fprintf(stderr, "zelk runtime misuse: %s\n", what);
  // This aborts instead of throwing, so no handler can catch the misuse.
  std::abort();
}

}  // namespace detail

bool wait_for_detached_jobs(std::chrono::milliseconds limit) {
  return detail::detached_jobs().wait_for_none(std::chrono::steady_clock::now() + limit);
}

// The members are built in declaration order: `io_` first, then the guard that keeps `run()` from
// returning while idle.
Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(worker_count(options.workers))),
      keep_running_(io_.get_executor()),
      blocking_(blocking_count(options)) {
  const std::size_t n = worker_count(options.workers);
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The worker captures `this`, so the threads must be joined before the members die; the
    // destructor does that.
    threads_.emplace_back([this] {
      try {
        io_.run();
      } catch (...) {
        std::terminate();  // a plain handler threw; keep the exception current
      }
    });
  }
}

Runtime::~Runtime() {
  // `stop` must come first: with the guard held, `run()` never returns and `join` would wait
  // forever.
  stop();
  join();
}

BlockingPool Runtime::blocking_pool() noexcept {
  BlockingPool pool(blocking_.get_executor(), stopping_.get_token());
  pool.threads = own_threads();
  return pool;
}

void Runtime::stop() {
  stopping_.request_stop();
  // `io_.stop()` makes `run()` return even with handlers still queued.
  keep_running_.reset();
  io_.stop();
  blocking_.stop();
}

void Runtime::join() {
  for (auto& t : threads_) {
    // Every thread is checked before any is joined, so a worker calling `join` aborts instead of
    // joining itself.
    if (t.get_id() == std::this_thread::get_id()) detail::misuse("join called from a runtime worker");
  }
  // `joinable` makes a second `join`, such as the destructor's after an explicit one, skip the
  // threads already joined.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.join();
  // On timeout this only logs; the own threads keep running detached.
  if (!own_threads_->wait_for_none(std::chrono::steady_clock::now() + kOwnThreadsGrace)) {
    std::fprintf(stderr, "zelk runtime: threads of its own still ran %llds after the stop\n",
                 static_cast<long long>(kOwnThreadsGrace.count()));
  }
}

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  // A task that ends normally passes a null pointer, which the handler ignores.
  asio::co_spawn(ex, std::move(task), detail::TerminateOnException{});
}

void spawn(Runtime& rt, asio::awaitable<void> task) {
  spawn(asio::any_io_executor(rt.executor()), std::move(task));
}

}  // namespace zelk::runtime
