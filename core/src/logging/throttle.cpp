#include "logging/throttle.hpp"

namespace zelk::log {

std::optional<std::uint64_t> Throttle::pass() {
  const auto now = clock_.now_mono();
  std::lock_guard lock(mutex_);
  ++held_;
  if (last_line_ && now - *last_line_ < interval_) return std::nullopt;
  last_line_ = now;
  const std::uint64_t count = held_;
  held_ = 0;
  return count;
}

}  // namespace zelk::log
