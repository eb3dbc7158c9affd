#include "capture/loop.hpp"

#include <chrono>

#include "host/log_target.hpp"
#include "logging/log.hpp"

namespace zelk::capture {
namespace {

using namespace std::chrono_literals;

// Opens a capturer until one opens or the pipeline stops (nothing then).
std::unique_ptr<Capturer> reopen_until_stopped(const CaptureThreadInputs& in, ThreadClock& clock,
                                               const CapturerOpener& open) {
  for (;;) {
    if (in.stop->load()) return nullptr;
    auto opened = open(in.monitor, in.epoch);
    if (opened) return std::move(*opened);
    log::debug(host::kHostLogTarget, "capture not back yet", {log::display("error", opened.error())});
    clock.sleep_for(500ms);
  }
}

}  // namespace

void run_capture_loop(CaptureThreadInputs in, ThreadClock& clock, CapturerOpener reopen) {
  if (!reopen)
    reopen = [&clock](const media::DisplayOutput& monitor, media::Epoch epoch) {
      return open_capturer(monitor, epoch, clock);
    };
  bool first_stored = false;
  while (!in.stop->load()) {
    auto frame = in.capturer->next_frame(16ms);
    if (!frame) {
      log::warn(host::kHostLogTarget, "capture interrupted", {log::display("error", frame.error())});
      auto replacement = reopen_until_stopped(in, clock, reopen);
      if (!replacement) break;
      // The old capturer's pending pointer events go with it.
      in.capturer = std::move(replacement);
      continue;
    }
    if (*frame) {
      if (!first_stored) {
        // How long the first picture took from its stamp (the grab and the
        // copy) to reach the encoder.
        first_stored = true;
        log::debug(host::kHostLogTarget, "first picture captured",
                   {log::value("captured_us", (*frame)->trace.marks[0].value_or(0)),
                    log::value("stored_us", media::micros_since(in.epoch, clock.now()))});
      }
      in.slot->put(std::move(**frame));
    }
    while (auto event = in.capturer->next_cursor_event()) {
      if (auto* shape = std::get_if<media::CursorShapeEvent>(&*event)) in.last_shape->store(shape->shape);
      in.cursor.send(std::move(*event));
    }
  }
  in.capturer.reset();
}

}  // namespace zelk::capture
