#include "logging/throttle.hpp"

#include <utility>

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

}  // namespace zelk::log
