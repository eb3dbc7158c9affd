// Time for the capture thread: it blocks in sleeps of its own rather than on an
// async timer. Tests substitute a clock whose sleeps only move its time, so
// that windows of seconds pass at once.
#pragma once

#include <chrono>

namespace zelk::capture {

// Shared by every capture thread; implementations are thread-safe.
class ThreadClock {
 public:
  virtual ~ThreadClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Blocks the calling thread for `d` (nothing for a duration of 0 or less).
  virtual void sleep_for(std::chrono::steady_clock::duration d) = 0;
};

// The real monotonic clock and the thread's own sleep.
ThreadClock& system_thread_clock();

}  // namespace zelk::capture
