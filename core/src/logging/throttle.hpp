// A warning that outside parties can trigger at will (a local account
// connecting in a loop, a viewer sending malformed messages) goes through a
// throttle, so that they cannot grow the log without end: at most one line per
// interval, each saying how many occurrences it stands for. What a throttle
// holds back is written once its interval is over (`due`) or when what it
// watches ends (`flush`), so that the counts add up to every occurrence.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "logging/log.hpp"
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

  // The occurrences held back, once a whole interval has passed since the
  // last line; nothing before that or when none are held.
  std::optional<std::uint64_t> due();

  // The occurrences held back, due or not: for the end of what is counted.
  std::optional<std::uint64_t> flush();

  // When what is held back becomes due; nothing when none is held.
  std::optional<std::chrono::steady_clock::time_point> due_at();

 private:
  std::optional<std::uint64_t> take(std::chrono::steady_clock::time_point now);

  runtime::Clock& clock_;
  const std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_line_;
  std::uint64_t held_ = 0;
};

// One throttled warning of one task (a channel's reader): each line gets the
// `count` it stands for, and what is still held back is written when the
// warning is destroyed, with the task's end.
class ThrottledWarning {
 public:
  ThrottledWarning(runtime::Clock& clock, std::string_view target, std::string_view message)
      : throttle_(clock), target_(target), message_(message) {}
  ThrottledWarning(const ThrottledWarning&) = delete;
  ThrottledWarning& operator=(const ThrottledWarning&) = delete;
  ~ThrottledWarning() { write(throttle_.flush(), {}); }

  // Counts one occurrence; writes a line with `fields` when one is due.
  // Returns whether the occurrence was held back.
  bool occurred(std::initializer_list<Field> fields) {
    const auto count = throttle_.pass();
    write(count, fields);
    return !count;
  }

  // Writes what is held back once its interval is over.
  void write_due() { write(throttle_.due(), {}); }

  // When what is held back becomes due; nothing when none is held.
  std::optional<std::chrono::steady_clock::time_point> due_at() { return throttle_.due_at(); }

 private:
  void write(std::optional<std::uint64_t> count, std::initializer_list<Field> fields);

  Throttle throttle_;
  std::string_view target_;
  std::string_view message_;
};

// A throttled warning that several callers share, for occurrences that may
// stop at any moment (a queue that was full): what it holds back is written
// once its interval is over without waiting for a later occurrence, by a wait
// on `executor` that the first occurrence held back starts. The wait holds
// the warning weakly: the last owner's end writes what is left.
class SharedWarning : public std::enable_shared_from_this<SharedWarning> {
 public:
  static std::shared_ptr<SharedWarning> make(boost::asio::any_io_executor executor, runtime::Clock& clock,
                                             std::string_view target, std::string_view message);
  SharedWarning(const SharedWarning&) = delete;
  SharedWarning& operator=(const SharedWarning&) = delete;

  // Counts one occurrence; writes a line with `fields` when one is due.
  // Safe from any thread.
  void occurred(std::initializer_list<Field> fields);

 private:
  struct Made {};

 public:
  SharedWarning(Made, boost::asio::any_io_executor executor, runtime::Clock& clock, std::string_view target,
                std::string_view message)
      : warning_(clock, target, message), executor_(std::move(executor)), clock_(clock) {}

 private:
  friend struct SharedWarningWait;

  ThrottledWarning warning_;
  boost::asio::any_io_executor executor_;
  runtime::Clock& clock_;
  std::atomic<bool> waiting_{false};  // a wait for the held occurrences is under way
};

}  // namespace zelk::log
