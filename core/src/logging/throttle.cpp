#include "logging/throttle.hpp"

#include <utility>

#include "runtime/runtime.hpp"

namespace zelk::log {

std::optional<std::uint64_t> Throttle::pass() {
  const auto now = clock_.now_mono();
  std::lock_guard lock(mutex_);
  ++held_;
  if (last_line_ && now - *last_line_ < interval_) return std::nullopt;
  return take(now);
}

std::optional<std::uint64_t> Throttle::due() {
  const auto now = clock_.now_mono();
  std::lock_guard lock(mutex_);
  if (held_ == 0 || (last_line_ && now - *last_line_ < interval_)) return std::nullopt;
  return take(now);
}

std::optional<std::uint64_t> Throttle::flush() {
  // No time is read: the end of a task may come after its clock is gone.
  std::lock_guard lock(mutex_);
  if (held_ == 0) return std::nullopt;
  return std::exchange(held_, 0);
}

std::optional<std::chrono::steady_clock::time_point> Throttle::due_at() {
  std::lock_guard lock(mutex_);
  if (held_ == 0) return std::nullopt;
  if (!last_line_) return std::chrono::steady_clock::time_point::min();
  return *last_line_ + interval_;
}

std::optional<std::uint64_t> Throttle::take(std::chrono::steady_clock::time_point now) {
  last_line_ = now;
  const std::uint64_t count = held_;
  held_ = 0;
  return count;
}

void ThrottledWarning::write(std::optional<std::uint64_t> count, std::initializer_list<Field> fields) {
  if (!count) return;
  std::vector<Field> all(fields);
  all.push_back(value("count", *count));
  emit(Level::Warn, target_, message_, all);
}

struct SharedWarningWait {
  static boost::asio::awaitable<void> write_when_due(std::weak_ptr<SharedWarning> weak, runtime::Clock& clock) {
    for (;;) {
      std::optional<std::chrono::steady_clock::time_point> due;
      if (const auto warning = weak.lock()) due = warning->warning_.due_at();
      runtime::Sleep pause = due ? clock.sleep_until(*due) : clock.sleep_for(kThrottleInterval);
      while (!pause.ready()) co_await runtime::wait_ready(pause);
      const auto warning = weak.lock();
      if (!warning) co_return;
      // Cleared first: an occurrence held back from here on starts a wait of
      // its own, or finds this one going on.
      warning->waiting_.store(false);
      warning->warning_.write_due();
      // Held back after a line written meanwhile: not due yet.
      if (!warning->warning_.due_at() || warning->waiting_.exchange(true)) co_return;
    }
  }
};

std::shared_ptr<SharedWarning> SharedWarning::make(boost::asio::any_io_executor executor, runtime::Clock& clock,
                                                   std::string_view target, std::string_view message) {
  return std::make_shared<SharedWarning>(Made{}, std::move(executor), clock, target, message);
}

void SharedWarning::occurred(std::initializer_list<Field> fields) {
  if (!warning_.occurred(fields) || waiting_.exchange(true)) return;
  // A whole interval from now is at least one from the last line.
  runtime::spawn(executor_, SharedWarningWait::write_when_due(weak_from_this(), clock_));
}

}  // namespace zelk::log
