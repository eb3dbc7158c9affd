// The ghost pointer: a small arrow above every window at the viewer's pointer
// position, never focused, letting every click through and kept out of screen
// capture where the system allows. One window thread per process draws and
// moves it; the input threads only record the wanted state and wake it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace zelk::input::ghost {

// Where the arrow's tip stands, in desktop pixels, and whether it shows.
struct GhostState {
  bool visible = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Two states are the same when both are hidden (wherever), or both shown at
// the same pixel.
bool same_state(const GhostState& a, const GhostState& b);

// Records the state and wakes the window thread when it changed. Called by
// the input threads for every viewer pointer move and to hide the arrow.
void move_ghost(const GhostState& state);

// The state last recorded (for the window thread).
GhostState current_state();

// Starts the window thread on the first call in the process and waits until
// it has set itself up; later calls do nothing (concurrent ones wait for the
// first).
void start_ghost_thread();

// The arrow, drawn once per scale: premultiplied BGRA words (A<<24|R<<16|G<<8|B),
// rows top-down; the tip is 2 pixels right of and below the top-left corner.
struct ArrowBitmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  double half_width = 0;  // of the white border, in pixels
  std::vector<std::uint32_t> pixels;
};
// `dpi` of the window; 96 is scale 1, above 65535 counts as 96.
ArrowBitmap render_arrow(std::uint32_t dpi);

// How far the window's corner stands left of and above the tip.
inline constexpr std::int32_t kTipOffset = 2;

// Internal: what the platform side provides and the common side uses.
namespace detail {
// Records the state; true when it differs from the previous one.
bool store_state(const GhostState& state);
// The thread body: sets the window up, reports its id (or nothing on
// failure) through `report`, then serves wake-ups until the process ends.
void run_ghost_window(const std::function<void(std::optional<std::uint32_t>)>& report);
// Tells the window thread to read the state again; a failure is ignored.
void wake_ghost(std::uint32_t thread_id);
}  // namespace detail

}  // namespace zelk::input::ghost
