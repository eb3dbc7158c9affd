// The body of a monitor's capture thread: asks its capturer for pictures,
// leaves the newest in the frame slot for the encoder thread, passes pointer
// events on, and reopens a capturer that failed until the pipeline stops.
#pragma once

#include <functional>
#include <memory>

#include "capture/capturer.hpp"
#include "media/cursor.hpp"
#include "media/display.hpp"
#include "media/frame.hpp"
#include "media/stream.hpp"

namespace zelk::capture {

// What the pipeline gives its capture thread. The thread owns the capturer
// and shares the rest.
struct CaptureThreadInputs {
  media::DisplayOutput monitor;  // to reopen a capturer for it
  media::Epoch epoch;
  media::SharedFlag stop;
  std::unique_ptr<Capturer> capturer;  // opened already
  std::shared_ptr<media::FrameSlot> slot;
  std::shared_ptr<media::LastShape> last_shape;
  media::CursorSender cursor;
};

// How a failed capturer is replaced; `open_capturer` unless a test says.
using CapturerOpener = std::function<CapturerResult(const media::DisplayOutput&, media::Epoch)>;

// Runs until the stop flag is set, then destroys the capturer and lets go of
// the shared objects.
void run_capture_loop(CaptureThreadInputs inputs, ThreadClock& clock = system_thread_clock(),
                      CapturerOpener reopen = {});

}  // namespace zelk::capture
