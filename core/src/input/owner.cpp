#include "input/owner.hpp"

#include <limits>
#include <mutex>
#include <thread>

#include "input/injector.hpp"

namespace zelk::input::owner {
namespace {

std::chrono::steady_clock::time_point clock_origin() {
  static const auto origin = std::chrono::steady_clock::now();
  return origin;
}

}  // namespace

std::uint64_t owner_clock_ms_at(std::chrono::steady_clock::time_point at) {
  const auto origin = clock_origin();
  if (at <= origin) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - origin).count();
  return static_cast<std::uint64_t>(ms);
}

std::uint64_t owner_clock_ms() { return owner_clock_ms_at(std::chrono::steady_clock::now()); }

bool owner_active(std::uint64_t last_input_ms, std::uint64_t now_ms) {
  if (last_input_ms == 0) return false;
  const std::uint64_t age = now_ms > last_input_ms ? now_ms - last_input_ms : 0;
  return age < kOwnerWindowMs;
}

void note_input(bool injected, std::uint64_t extra_info) {
  if (extra_info == kInjectedInputMarker || injected) return;
  const std::uint64_t now = owner_clock_ms();
  last_owner_input_ms.store(now == 0 ? 1 : now);
}

void start_owner_watch() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)clock_origin();
    std::thread(watch_owner_input).detach();
  });
}

}  // namespace zelk::input::owner
