// A sink that keeps every call's records instead of handing them to the
// system, and a pointer position the test sets; optionally refuses calls.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "input/injector.hpp"

namespace zelk::input::test {

class RecordingSink final : public InputSink {
 public:
  Result<void, InjectError> send(std::span<const InputRecord> records) override {
    std::lock_guard lock(mutex_);
    if (refuse_) return fail(InjectError(InjectError::System{0x80070005, "Access is denied. (0x80070005)"}));
    calls_.emplace_back(records.begin(), records.end());
    return {};
  }
  std::optional<Point> cursor_pos() override {
    std::lock_guard lock(mutex_);
    return cursor_;
  }

  std::vector<std::vector<InputRecord>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Every record of every call, in order.
  std::vector<InputRecord> records() const {
    std::lock_guard lock(mutex_);
    std::vector<InputRecord> all;
    for (const auto& call : calls_) all.insert(all.end(), call.begin(), call.end());
    return all;
  }
  void set_cursor(std::optional<Point> at) {
    std::lock_guard lock(mutex_);
    cursor_ = at;
  }
  void refuse(bool on) {
    std::lock_guard lock(mutex_);
    refuse_ = on;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::vector<std::vector<InputRecord>> calls_;
  std::optional<Point> cursor_ = Point{5, 6};
  bool refuse_ = false;
};

inline MouseRecord mouse(std::int32_t dx, std::int32_t dy, std::uint32_t flag, std::int32_t data = 0) {
  return MouseRecord{.dx = dx, .dy = dy, .mouse_data = static_cast<std::uint32_t>(data), .flags = flag};
}
inline KeyboardRecord key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flag) {
  return KeyboardRecord{.vk = vk, .scan = scan, .flags = flag};
}

}  // namespace zelk::input::test
