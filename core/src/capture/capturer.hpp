// The capturer of one monitor and the choice between the two kinds: desktop
// duplication (capture/dxgi.hpp) or screen grabs (capture/gdi.hpp).
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include "capture/clock.hpp"
#include "capture/capture_error.hpp"
#include "base/error.hpp"
#include "media/cursor.hpp"
#include "media/display.hpp"
#include "media/frame.hpp"

namespace zelk::capture {

// A new picture, nothing (no new picture, or it did not change), or an error
// after which the capturer is replaced.
using FrameResult = Result<std::optional<media::CapturedFrame>, CaptureError>;

// Owned by one capture thread, never shared. Destroying it releases every
// system object it holds.
class Capturer {
 public:
  virtual ~Capturer() = default;

  // The size of the frames it produces.
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;

  // Waits up to about `timeout` for a picture (longer only while a lost
  // duplication is recreated).
  virtual FrameResult next_frame(std::chrono::steady_clock::duration timeout) = 0;

  // The oldest pointer event queued by `next_frame`, removed; nothing when none
  // is pending.
  std::optional<media::CursorEvent> next_cursor_event();

 protected:
  void queue_cursor_event(media::CursorEvent event) { pending_.push_back(std::move(event)); }

 private:
  std::deque<media::CursorEvent> pending_;
};

using CapturerResult = Result<std::unique_ptr<Capturer>, CaptureError>;

// The environment variable that forces screen grabs when it is exactly "gdi".
inline constexpr const char* kCaptureVariable = "ZELK_CAPTURE";

// Opens a capturer for the monitor: screen grabs alone when ZELK_CAPTURE is
// "gdi"; otherwise duplication, and screen grabs (logged) when duplication
// cannot serve the monitor. Blocking.
CapturerResult open_capturer(const media::DisplayOutput& monitor, media::Epoch epoch,
                             ThreadClock& clock = system_thread_clock());

}  // namespace zelk::capture
