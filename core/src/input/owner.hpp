// The owner-input watch: the person at the PC takes precedence over the
// viewer. A thread of its own notices the owner's own mouse and keyboard
// activity (low-level hooks on Windows, XInput2 raw events on Linux) and
// stamps the time into `last_owner_input_ms`; the input threads read it.
// Input the host injected, or any other program injected, is not the owner's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zelk::input::owner {

// The owner clock reading of the owner's last own input; 0 = never. Written by
// the watch only, read by every input thread.
inline std::atomic<std::uint64_t> last_owner_input_ms{0};

// Whole milliseconds since the process's clock origin, set at the first use.
std::uint64_t owner_clock_ms();
// The same for a moment of the monotonic clock; a moment before the origin is 0.
std::uint64_t owner_clock_ms_at(std::chrono::steady_clock::time_point at);

// While the owner counts as active after their last input.
inline constexpr std::uint64_t kOwnerWindowMs = 1000;
// Whether the owner is active: a stamp is set and less than the window old.
bool owner_active(std::uint64_t last_input_ms, std::uint64_t now_ms);

// The rule of both hooks: an event the host injected (its marker) or another
// program injected (the system's injected flag) is not the owner's; any other
// stamps the time (1 when the reading is 0, so a stamp is never 0).
void note_input(bool injected, std::uint64_t extra_info);

// Starts the watch thread on the first call in the process; later calls do
// nothing. The thread runs for the rest of the process.
void start_owner_watch();

// The thread body: the platform's watch (owner_linux.cpp, owner_win32.cpp).
void watch_owner_input();

}  // namespace zelk::input::owner
