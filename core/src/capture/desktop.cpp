/*
 * Keeps a thread on the input desktop, checking at most every 100 ms, and owns the desktop handle
 * it last switched to.
 */
#include "capture/desktop.hpp"

namespace zelk::capture::dxgi {

DesktopFollow::~DesktopFollow() {
  // A handle is held only once a switch has set the name.
  if (name_) port_.close_desktop(desktop_);
}

Result<bool, CaptureError> follow_input_desktop(DesktopFollow& state) {
  using namespace std::chrono_literals;
  const auto now = state.clock_.now();
  // With a check at 0 ms, a call at 50 ms returns false without opening anything; one at 120 ms
  // checks again.
  if (state.last_check_ && now - *state.last_check_ < 100ms) return false;
  // Failed attempts are spaced out as well.
  state.last_check_ = now;

  auto desktop = state.port_.open_input_desktop();
  if (!desktop) return fail(std::move(desktop.error()));
  auto name = state.port_.desktop_name(*desktop);
  if (!name) {
    state.port_.close_desktop(*desktop);
    return fail(std::move(name.error()));
  }
  // Same name: the new handle is closed and the held one kept.
  if (state.name_ == *name) {
    state.port_.close_desktop(*desktop);
    return false;
  }
  if (auto set = state.port_.set_thread_desktop(*desktop); !set) {
    state.port_.close_desktop(*desktop);
    return fail(std::move(set.error()));
  }
  // The old desktop is closed only after the thread has moved off it.
  if (state.name_) state.port_.close_desktop(state.desktop_);
  state.desktop_ = *desktop;
  state.name_ = std::move(*name);
  return true;
}

}  // namespace zelk::capture::dxgi
