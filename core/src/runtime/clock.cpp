/*
 * Implements the real and the manual clocks behind `Clock`, and the `Sleep` awaitable both hand
 * out. A `Sleep` wraps a shared `SleepState` plus a coroutine that waits on that state until
 * `ready()` holds; `select` uses the same state through `add_waiter` and `remove_waiter`. A
 * `SystemSleep` arms one asio timer when it is first waited on, and wakes its waiters when the
 * timer completes. A `ManualSleep` registers itself in its clock's shared `Core`, and
 * `ManualClock::advance` wakes every registered sleep whose deadline the new monotonic time has
 * reached. In both kinds the waiters are woken only after the lock is released.
 */
#include "runtime/clock.hpp"

#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/steady_timer.hpp>

namespace zelk::runtime {

namespace asio = boost::asio;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

// `ready()` is checked again after every wake, so the coroutine returns only once the deadline
// really holds.
asio::awaitable<void> wait_for_deadline(std::shared_ptr<detail::SleepState> state) {
  while (!state->ready()) co_await detail::wait_any(*state);
}

// A real sleep. The timer starts on the executor of the first task that waits,
// and is cancelled when the sleep is dropped. `mutex_` guards the members below it.
class SystemSleep final : public detail::SleepState, public std::enable_shared_from_this<SystemSleep> {
 public:
  explicit SystemSleep(steady_clock::time_point deadline) : deadline_(deadline) {}

  bool ready() const override {
    std::lock_guard lock(mutex_);
    // A sleep whose deadline has already passed is ready even before any timer exists, so awaiting
    // it never arms one.
    return fired_ || steady_clock::now() >= deadline_;
  }

  void add_waiter(std::shared_ptr<detail::WaitNode> node) override {
    std::lock_guard lock(mutex_);
    if (!timer_) {
      // Only the first waiter arms the timer, on its own executor; later waiters join the same
      // list.
      timer_.emplace(node->executor(), deadline_);
      // The handler holds only a weak pointer, so a pending timer does not keep the sleep alive.
      // Once the sleep is gone, the lock fails and nothing runs. The error code is ignored, so any
      // completion counts as firing.
      timer_->async_wait([weak = weak_from_this()](boost::system::error_code) {
        if (auto self = weak.lock()) self->fire();
      });
    }
    waiters_.add(std::move(node));
  }

  void remove_waiter(const detail::WaitNode* node) override {
    std::lock_guard lock(mutex_);
    waiters_.remove(node);
  }

 private:
  void fire() {
    std::vector<std::shared_ptr<detail::WaitNode>> wake;
    {
      std::lock_guard lock(mutex_);
      fired_ = true;
      wake = waiters_.take_all();
    }
    // `fired_` stays set, so `ready()` stays true after this even if the clock reads earlier than
    // the deadline.
    detail::WaitList::wake_all(std::move(wake));
  }

  const steady_clock::time_point deadline_;
  mutable std::mutex mutex_;
  std::optional<asio::steady_timer> timer_;
  bool fired_ = false;
  detail::WaitList waiters_;
};

}  // namespace

// Bases are initialised before members, so the coroutine gets its copy of `state` before the move
// empties it.
Sleep::Sleep(std::shared_ptr<detail::SleepState> state)
    : asio::awaitable<void>(wait_for_deadline(state)), state_(std::move(state)) {}

Sleep Clock::sleep_for(steady_clock::duration d) {
  const auto now = now_mono();
  // This clamps instead of overflowing. With now = max − 5ns and d = 10ns, the sleep ends at max.
  if (d > steady_clock::time_point::max() - now) return sleep_until(steady_clock::time_point::max());
  return sleep_until(now + d);
}

system_clock::time_point SystemClock::now_wall() const { return system_clock::now(); }
steady_clock::time_point SystemClock::now_mono() const { return steady_clock::now(); }

Sleep SystemClock::sleep_until(steady_clock::time_point deadline) {
  return Sleep(std::make_shared<SystemSleep>(deadline));
}

Clock& default_clock() {
  // This is a function-local static, built on the first call; C++ makes that construction
  // thread-safe.
  static SystemClock clock;
  return clock;
}

// ---------------------------------------------------------------------------

class ManualSleep;

struct ManualClock::Core {
  // The same mutex guards every sleep's waiter list, so `advance` can take waiters from many
  // sleeps under one lock.
  std::mutex mutex;  // guards everything here and every ManualSleep's waiters
  // A value-initialised `mono` means monotonic time starts at the steady clock's epoch.
  steady_clock::time_point mono{};
  system_clock::time_point wall{};
  // Sleeps that someone has waited on, by deadline; equal keys keep their order.
  std::multimap<steady_clock::time_point, std::weak_ptr<ManualSleep>> sleepers;
};

class ManualSleep final : public detail::SleepState, public std::enable_shared_from_this<ManualSleep> {
 public:
  ManualSleep(std::shared_ptr<ManualClock::Core> core, steady_clock::time_point deadline)
      : core_(std::move(core)), deadline_(deadline) {}

  bool ready() const override {
    std::lock_guard lock(core_->mutex);
    return core_->mono >= deadline_;
  }

  void add_waiter(std::shared_ptr<detail::WaitNode> node) override {
    std::lock_guard lock(core_->mutex);
    waiters_.add(std::move(node));
    // A sleep is filed at most once, and never when it is already due, since `ready()` then
    // returns true without a wake.
    if (!queued_ && core_->mono < deadline_) {
      core_->sleepers.emplace(deadline_, weak_from_this());
      queued_ = true;
    }
  }

  void remove_waiter(const detail::WaitNode* node) override {
    std::lock_guard lock(core_->mutex);
    waiters_.remove(node);
  }

  // With the core's mutex held.
  std::vector<std::shared_ptr<detail::WaitNode>> take_waiters() { return waiters_.take_all(); }
  bool has_waiters() const { return !waiters_.empty(); }

 private:
  // Each sleep co-owns the `Core`, so it stays usable even after its `ManualClock` is destroyed.
  const std::shared_ptr<ManualClock::Core> core_;
  const steady_clock::time_point deadline_;
  bool queued_ = false;        // guarded by core_->mutex
  detail::WaitList waiters_;   // guarded by core_->mutex
};

ManualClock::ManualClock()
    : ManualClock(system_clock::time_point(std::chrono::sys_days(
          std::chrono::year(2024) / std::chrono::January / 1))) {}

ManualClock::ManualClock(system_clock::time_point wall) : core_(std::make_shared<Core>()) {
  core_->wall = wall;
}

ManualClock::~ManualClock() = default;

system_clock::time_point ManualClock::now_wall() const {
  std::lock_guard lock(core_->mutex);
  return core_->wall;
}

steady_clock::time_point ManualClock::now_mono() const {
  std::lock_guard lock(core_->mutex);
  return core_->mono;
}

Sleep ManualClock::sleep_until(steady_clock::time_point deadline) {
  return Sleep(std::make_shared<ManualSleep>(core_, deadline));
}

void ManualClock::advance(steady_clock::duration d) {
  std::vector<std::shared_ptr<detail::WaitNode>> wake;
  {
    std::lock_guard lock(core_->mutex);
    core_->mono += d;
    // Wall time moves by the same step, cast to the system clock's duration.
    core_->wall += std::chrono::duration_cast<system_clock::duration>(d);
    auto& sleepers = core_->sleepers;
    // Every deadline ≤ the new time is due. With mono moving from 0 to 10s and sleepers at 5s, 10s
    // and 15s, the first two wake and 15s stays queued.
    const auto due_end = sleepers.upper_bound(core_->mono);
    for (auto it = sleepers.begin(); it != due_end; ++it) {
      if (auto sleep = it->second.lock()) {
        auto nodes = sleep->take_waiters();
        wake.insert(wake.end(), std::make_move_iterator(nodes.begin()), std::make_move_iterator(nodes.end()));
      }
    }
    // This erases expired entries in the due range too, so each entry is visited once.
    sleepers.erase(sleepers.begin(), due_end);
  }
  // Woken in deadline order, so their completions are posted in that order.
  detail::WaitList::wake_all(std::move(wake));
}

void ManualClock::set_wall(system_clock::time_point wall) {
  std::lock_guard lock(core_->mutex);
  // `mono` and the sleepers are untouched, so no sleep wakes.
  core_->wall = wall;
}

std::size_t ManualClock::waiting() const {
  std::lock_guard lock(core_->mutex);
  std::size_t count = 0;
  for (const auto& [deadline, weak] : core_->sleepers)
    if (auto sleep = weak.lock(); sleep && sleep->has_waiters()) ++count;
  return count;
}

}  // namespace zelk::runtime
