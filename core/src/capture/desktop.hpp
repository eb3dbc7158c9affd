// Following the input desktop: a thread that captures the screen or injects
// input must sit on the desktop that has the user's input (the secure desktop
// during a password prompt, the default one otherwise).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "capture/clock.hpp"
#include "capture/capture_error.hpp"
#include "base/error.hpp"

namespace zelk::capture {

// The system's desktops as one thread sees them. The platform side lives in
// desktop_linux.cpp (X has one desktop whose name a test can change) and
// desktop_win32.cpp. Stateless; usable from any thread.
class DesktopPort {
 public:
  using Handle = std::intptr_t;

  virtual ~DesktopPort() = default;
  // The desktop that receives user input, opened with full access.
  virtual Result<Handle, CaptureError> open_input_desktop() = 0;
  // The desktop's name.
  virtual Result<std::string, CaptureError> desktop_name(Handle desktop) = 0;
  // Moves the calling thread onto the desktop.
  virtual Result<void, CaptureError> set_thread_desktop(Handle desktop) = 0;
  virtual void close_desktop(Handle desktop) = 0;
};

DesktopPort& system_desktop_port();

namespace dxgi {

// The desktop one thread was last switched to; one per following thread, used
// only on that thread. Destroying it closes the held desktop.
class DesktopFollow {
 public:
  explicit DesktopFollow(DesktopPort& port = system_desktop_port(), ThreadClock& clock = system_thread_clock())
      : port_(port), clock_(clock) {}
  DesktopFollow(const DesktopFollow&) = delete;
  DesktopFollow& operator=(const DesktopFollow&) = delete;
  ~DesktopFollow();

  // The name of the held desktop; empty until the first switch.
  const std::optional<std::string>& name() const { return name_; }

 private:
  friend Result<bool, CaptureError> follow_input_desktop(DesktopFollow& state);

  DesktopPort& port_;
  ThreadClock& clock_;
  DesktopPort::Handle desktop_ = 0;  // open while `name_` is set
  std::optional<std::string> name_;
  std::optional<std::chrono::steady_clock::time_point> last_check_;
};

// Switches the calling thread to the input desktop when it changed: true when
// it switched, false when nothing was done (checked less than 100 ms ago) or
// the desktop is the same. The first successful call always switches.
Result<bool, CaptureError> follow_input_desktop(DesktopFollow& state);

}  // namespace dxgi
}  // namespace zelk::capture
