#include "host/encoder.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "host/vp9.hpp"
#include "logging/log.hpp"

namespace zelk::host {
namespace {

constexpr auto kSlotWait = std::chrono::milliseconds(100);

}  // namespace

bool Pacing::admit(std::uint64_t stamp, std::uint32_t fps) {
  const std::uint64_t interval = 1'000'000 / std::clamp<std::uint32_t>(fps, 1, media::kMaxFps);
  if (!anchored_) {
    due_ = stamp + interval;
    anchored_ = true;
    return true;
  }
  if (stamp < due_) return false;
  due_ += interval;
  if (due_ <= stamp) due_ = stamp + interval;  // fell behind: anchor on this frame
  return true;
}

EncoderEnd run_encoder(EncoderInputs in) {
  std::optional<Vp9Encoder> encoder;
  Pacing pacing;
  for (;;) {
    if (in.stop->load()) return EncoderEnd::Stopped;
    std::optional<media::CapturedFrame> frame = in.slot->take(kSlotWait);
    if (!frame) continue;
    // Nobody watches: no work at all, and the next watcher's first frame is
    // never held back by pacing.
    if (in.frames.receivers() == 0) {
      frame.reset();
      pacing.reset();
      continue;
    }
    const std::uint64_t stamp = frame->trace.marks[0].value_or(0);
    if (!pacing.admit(stamp, in.settings->fps_now())) continue;  // the frame's buffer goes back here

    const std::uint32_t bitrate = in.settings->bitrate_now();
    if (!encoder || encoder->width() != frame->width() || encoder->height() != frame->height()) {
      auto made = Vp9Encoder::create(frame->width(), frame->height(), bitrate);
      if (!made) {
        log::error(kHostLogTarget, "encoder unavailable", {log::display("error", made.error())});
        frame.reset();
        in.stop->store(true);
        if (in.failed) in.failed->store(true);
        in.frames.end_for_all();
        return EncoderEnd::Unavailable;
      }
      // The new encoder's first frame must be a key frame.
      in.keyframe->store(true);
      encoder = std::move(*made);
    } else if (bitrate != encoder->bitrate()) {
      // On failure the old rate stays and the next frame tries again.
      if (auto set = encoder->set_bitrate(bitrate); !set)
        log::warn(kHostLogTarget, "bitrate unchanged", {log::display("error", set.error())});
    }

    const bool force = in.keyframe->exchange(false);
    auto encoded = encoder->encode(frame->pixels(), frame->width(), frame->height(), stamp, force);
    media::FrameTrace trace = frame->trace;
    frame.reset();
    if (!encoded) {
      log::warn(kHostLogTarget, "frame dropped", {log::display("error", encoded.error())});
      if (std::holds_alternative<SizeMismatch>(encoded.error().cause)) encoder.reset();
      continue;
    }
    if (!*encoded) continue;
    trace.marks[1] = media::micros_since(in.epoch, std::chrono::steady_clock::now());
    auto published = std::make_shared<const media::EncodedFrame>(media::EncodedFrame{
        trace, std::move((*encoded)->data), encoder->width(), encoder->height(), (*encoded)->keyframe});
    in.frames.send(std::move(published));
  }
}

}  // namespace zelk::host
