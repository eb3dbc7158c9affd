// Where time comes from: wall time, monotonic time and sleeps. Code takes a
// `Clock&` so that tests can drive every timer with a `ManualClock`.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait.hpp"

namespace zelk::runtime {

// What a sleep yields when it wins a select.
struct Elapsed {
  friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

namespace detail {

// One sleep's deadline as something to wait on; each clock has its own kind.
// Shared by the `Sleep` and the clock's timer machinery; thread-safe.
class SleepState {
 public:
  virtual ~SleepState() = default;
  virtual bool ready() const = 0;
  virtual void add_waiter(std::shared_ptr<WaitNode> node) = 0;
  virtual void remove_waiter(const WaitNode* node) = 0;
};

}  // namespace detail

// A wait until a monotonic deadline. `co_await` it (it is an awaitable<void>,
// so it also works with asio's awaitable operators), or pass it to `select`,
// where it yields `Elapsed`. Cancelling the wait is safe. Owned by one task.
class Sleep : public boost::asio::awaitable<void> {
 public:
  using item_type = Elapsed;

  explicit Sleep(std::shared_ptr<detail::SleepState> state);
  Sleep(Sleep&&) noexcept = default;
  // asio's awaitable would leak the frame it overwrites.
  Sleep& operator=(Sleep&&) = delete;

  // Source plumbing for select.
  bool ready() const { return state_->ready(); }
  std::optional<Elapsed> try_take() {
    if (!ready()) return std::nullopt;
    return Elapsed{};
  }
  void add_waiter(std::shared_ptr<detail::WaitNode> node) { state_->add_waiter(std::move(node)); }
  void remove_waiter(const detail::WaitNode* node) { state_->remove_waiter(node); }

 private:
  std::shared_ptr<detail::SleepState> state_;
};

// Implementations are thread-safe and shared by every task that uses them.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual std::chrono::system_clock::time_point now_wall() const = 0;
  virtual std::chrono::steady_clock::time_point now_mono() const = 0;
  virtual Sleep sleep_until(std::chrono::steady_clock::time_point deadline) = 0;

  // A duration too large for the clock sleeps until the end of time.
  Sleep sleep_for(std::chrono::steady_clock::duration d);
};

// The real clocks; sleeps run on an asio steady_timer of the waiting task's executor.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now_wall() const override;
  std::chrono::steady_clock::time_point now_mono() const override;
  Sleep sleep_until(std::chrono::steady_clock::time_point deadline) override;
};

// The process-wide real clock.
Clock& default_clock();

// A clock for tests: time stands still until the test moves it. Shared by the
// test and the tasks under test; one mutex in `core_` guards the times and the
// sleepers.
class ManualClock final : public Clock {
 public:
  // Monotonic time starts at the steady clock's epoch; wall time at `wall`
  // (default 2024-01-01 00:00:00 UTC).
  ManualClock();
  explicit ManualClock(std::chrono::system_clock::time_point wall);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  std::chrono::system_clock::time_point now_wall() const override;
  std::chrono::steady_clock::time_point now_mono() const override;
  Sleep sleep_until(std::chrono::steady_clock::time_point deadline) override;

  // Moves both times forward by `d` and wakes every sleep now due, earliest
  // deadline first (equal deadlines in the order they were first awaited).
  void advance(std::chrono::steady_clock::duration d);
  // Sets the wall time only; sleeps follow monotonic time and are not woken.
  void set_wall(std::chrono::system_clock::time_point wall);
  // How many sleeps a task is waiting on right now, so a test can tell that the
  // code under test has reached its timer before it advances the clock.
  std::size_t waiting() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace zelk::runtime
