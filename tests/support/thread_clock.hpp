// A clock for capture-thread tests: time stands still except when the code
// under test sleeps, which moves it forward at once. Windows of seconds then
// pass in no time, and every sleep is recorded.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "capture/clock.hpp"

namespace zelk::test {

// Shared by the test and the thread under test; `mutex_` guards the time.
class SteppingClock final : public capture::ThreadClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::steady_clock::duration d) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    if (d > d.zero()) now_ += d;
  }
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  std::vector<std::chrono::steady_clock::duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::vector<std::chrono::steady_clock::duration> sleeps_;
};

}  // namespace zelk::test
