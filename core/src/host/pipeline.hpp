// A monitor's capture-and-encode pipeline as its viewers hold it, and one
// viewer's rate state for one watched screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "media/cursor.hpp"
#include "media/stream.hpp"

namespace zelk::host {

// One monitor, captured and encoded once for every viewer that watches it.
// Shared: strong references live only in the active rate slots of its
// viewers; the hub keeps a weak one. Its two threads hold their own copies of
// the flags, the settings and one sender each, never the pipeline itself.
struct MonitorPipeline {
  MonitorPipeline() = default;
  MonitorPipeline(const MonitorPipeline&) = delete;
  MonitorPipeline& operator=(const MonitorPipeline&) = delete;
  // The last viewer is gone: both threads end on the stop flag, and the
  // senders kept here only to subscribe new viewers go with the members.
  ~MonitorPipeline() {
    if (stop) stop->store(true);
  }

  // Set also by the runtime's stop (`stop_with`): a stopped runtime never
  // resumes the viewers that would release the pipeline.
  void stop_with(const std::stop_token& stopping) { on_runtime_stop.emplace(stopping, media::RaiseFlag{stop}); }

  media::SharedFlag stop = media::make_flag(false);
  // True at creation, so that the first encoded frame is a key frame.
  media::SharedFlag keyframe = media::make_flag(true);
  // Set by the encoder thread when it ends for want of an encoder; its
  // viewers' streaming loops then end with "encoder unavailable".
  media::SharedFlag encoder_failed = media::make_flag(false);
  std::shared_ptr<media::StreamSettings> settings = std::make_shared<media::StreamSettings>();
  media::FrameSender frames;
  media::CursorSender cursor;
  std::shared_ptr<media::LastShape> last_shape = std::make_shared<media::LastShape>();
  std::optional<std::stop_callback<media::RaiseFlag>> on_runtime_stop;
};

// One viewer's rate state for one of its screens. Owned by the viewer's
// stream: changed by its streaming loop and by the task that owns the stream,
// never both at once. Inactive (no `last_tick`, no pipeline) until the screen
// is watched; the other fields mean nothing then.
struct RateSlot {
  std::optional<std::chrono::steady_clock::time_point> last_tick;
  std::optional<std::chrono::steady_clock::time_point> last_loss_cut;
  std::uint32_t max = 0;       // bit/s: the slot's share of the budget, at least the floor
  std::uint32_t cap = 0;       // bit/s: the ceiling the viewer's estimate allows
  std::uint32_t target = 0;    // bit/s asked of the encoder
  std::uint32_t estimate = 0;  // bit/s: this slot's part of the last estimate
  std::shared_ptr<MonitorPipeline> pipeline;
  std::uint64_t viewer_id = 0;
  std::uint64_t share = 0;  // of the budget, in millionths
  std::uint64_t bytes_at_last_tick = 0;
  std::uint32_t measured = 0;  // bit/s sent during the last tick interval
  // True while this watch lasts; its forwarders end once it is cleared, so
  // that watching the screen again does not start a second pair beside them.
  media::SharedFlag forwarding;

  bool active() const { return last_tick.has_value(); }
};

}  // namespace zelk::host
