// A warning that outside parties can trigger at will (a local account
// connecting in a loop) goes through a throttle, so that they cannot grow the
// log without end: at most one line per interval, each saying how many
// occurrences it stands for.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "runtime/clock.hpp"

namespace zelk::log {

// How often a throttled warning is written at most.
inline constexpr std::chrono::seconds kThrottleInterval{1};

// Shared by every task that reports the same occurrence; `mutex_` guards the
// count and the time of the last line.
class Throttle {
 public:
  explicit Throttle(runtime::Clock& clock, std::chrono::steady_clock::duration interval = kThrottleInterval)
      : clock_(clock), interval_(interval) {}

  // Counts one occurrence. Returns the number of occurrences the line written
  // now stands for (this one and those held back since the last line), or
  // nothing when no line is due yet.
  std::optional<std::uint64_t> pass();

 private:
  runtime::Clock& clock_;
  const std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_line_;
  std::uint64_t held_ = 0;
};

}  // namespace zelk::log
