/*
 * Hands each viewer one shared capture-and-encode pipeline per watched monitor and wires it into
 * that viewer's bounded channels. `set_watched_monitors` compares the wanted indices with the
 * active rate slots and calls `subscribe` for each new screen and `unsubscribe` for each dropped
 * one. `subscribe` gets or builds the pipeline under `hub.mutex` through `pipeline_for`, then
 * spawns two forwarders that copy broadcast items into the viewer's channels until the slot's
 * `forwarding` flag is cleared. The pipeline lives only as long as some active slot holds it: the
 * hub keeps a weak reference, and the last release stops both threads.
 */
#include "host/hub.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "host/quality.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "system/memory.hpp"

namespace zelk::host {
namespace {

namespace asio = boost::asio;

// Releases an active slot: the viewer leaves the pipeline's settings, and the
// last release of a pipeline stops it.
void unsubscribe(RateSlot& slot) {
  // The viewer leaves the settings before the slot is reset, because the reset drops the slot's
  // pipeline reference.
  if (slot.pipeline) quality::remove_viewer(*slot.pipeline->settings, slot.viewer_id);
  // Already-running forwarders see this at their next received item and end, so a later watch of
  // the same screen does not run beside them.
  if (slot.forwarding) slot.forwarding->store(false);
  // Resetting drops the pipeline reference; if it was the last one, the pipeline's destructor
  // raises its stop flag.
  slot = RateSlot{};
}

// Starts `body` on a thread of its own.
template <class F>
Result<void, std::string> start_thread(const runtime::OwnThreads& threads, F body) {
  // A thread that cannot be created throws `std::system_error`; its text becomes the failure that
  // `subscribe` logs.
  try {
    threads.start(std::move(body));
  } catch (const std::system_error& e) {
    return fail(std::string(e.what()));
  }
  return {};
}

// The live pipeline of `monitor`, made (capturer opened, both threads
// started) when there is none. With `hub.mutex` held.
Result<std::shared_ptr<MonitorPipeline>, std::string> pipeline_for(MediaHub& hub, const media::DisplayOutput& monitor) {
  if (auto found = hub.pipelines.find(monitor.name); found != hub.pipelines.end()) {
    // An entry whose pipeline has died is not erased; it is overwritten below when the monitor is
    // watched again.
    if (auto alive = found->second.lock()) return alive;
  }
  auto capturer = hub.open_capturer(monitor, hub.epoch);
  if (!capturer) return fail(capturer.error().text());

  // If either thread fails to start, this pointer goes out of scope on return and the destructor
  // raises the stop flag for whatever already started.
  auto pipeline = std::make_shared<MonitorPipeline>();
  pipeline->stop_with(hub.threads.stopping());
  // The structured bindings' receivers are not kept, so every watcher gets its own receiver from
  // `subscribe()` on the stored sender.
  auto [frames, first_frames] = runtime::broadcast<media::SharedEncodedFrame>(media::kFrameBroadcastCapacity);
  auto [cursor, first_cursor] = runtime::broadcast<media::CursorEvent>(media::kCursorBroadcastCapacity);
  auto slot = std::make_shared<media::FrameSlot>();
  // A new pipeline starts at the whole hub budget and the top frame rate; viewers' rate control
  // adjusts the shared settings later.
  pipeline->settings->bitrate.store(hub.budget);
  pipeline->settings->fps.store(media::kMaxFps);

  capture::CaptureThreadInputs capture_inputs{monitor, hub.epoch, pipeline->stop, std::move(*capturer), slot,
                                              pipeline->last_shape, cursor};
  auto started = start_thread(hub.threads, [inputs = std::move(capture_inputs), reopen = hub.open_capturer]() mutable {
    capture_thread_main(std::move(inputs), std::move(reopen));
  });
  if (!started) return fail(std::move(started.error()));
  EncoderInputs encoder_inputs{slot, pipeline->stop, pipeline->keyframe, frames, pipeline->settings, hub.epoch,
                               pipeline->encoder_failed, nullptr};
  // Only the first pipeline may take it: kept longer, it would hold libvpx's
  // memory for nothing.
  if (auto prepared = std::move(hub.prepared); prepared && prepared->monitor() == monitor.name)
    encoder_inputs.prepared = std::move(prepared);
  started = start_thread(hub.threads,
                         [inputs = std::move(encoder_inputs)]() mutable { encoder_thread_main(std::move(inputs)); });
  if (!started) {
    pipeline->stop->store(true);  // the capture thread alone would serve nobody
    return fail(std::move(started.error()));
  }
  // The senders are stored only after both threads started, so a failed pipeline never reaches the
  // map.
  pipeline->frames = std::move(frames);
  pipeline->cursor = std::move(cursor);
  hub.pipelines[monitor.name] = pipeline;
  return pipeline;
}

// Watches screen `i`: a pipeline, the two forwarding tasks, the slot active.
bool subscribe(ViewerStream& viewer, std::size_t i, const asio::any_io_executor& executor) {
  MediaHub& hub = *viewer.hub;
  Result<std::shared_ptr<MonitorPipeline>, std::string> pipeline;
  {
    // The lock covers only the lookup or build, which may block while a capturer opens; forwarders
    // are spawned after it is released.
    std::lock_guard lock(hub.mutex);
    pipeline = pipeline_for(hub, viewer.screens[i]);
  }
  if (!pipeline) {
    log::warn(kHostLogTarget, "monitor not captured",
              {log::display("error", pipeline.error()), log::value("index", i)});
    return false;
  }
  const std::shared_ptr<MonitorPipeline>& watched = *pipeline;
  // Each watch gets a new flag, shared by its two forwarders and the slot, so that `unsubscribe`
  // ends exactly this pair.
  const media::SharedFlag forwarding = media::make_flag(true);
  runtime::spawn(executor, [from = watched->frames.subscribe(), to = viewer.frame_sender, i, forwarding,
                            keyframe = watched->keyframe, failed = watched->encoder_failed]() mutable {
    return forward_frames(std::move(from), std::move(to), i, std::move(keyframe), std::move(failed),
                          std::move(forwarding));
  });
  runtime::spawn(executor, [from = watched->cursor.subscribe(), to = viewer.cursor_sender, i, forwarding]() mutable {
    return forward_cursor(std::move(from), std::move(to), i, std::move(forwarding));
  });

  RateSlot& slot = viewer.slots[i];
  slot = RateSlot{};
  slot.last_tick = std::chrono::steady_clock::now();
  // Each of the three rates starts at the viewer's budget, or the floor if the budget is lower;
  // `split_budget_by_area` then divides them once the loop in `set_watched_monitors` finishes.
  slot.max = slot.cap = slot.target = std::max(viewer.budget, quality::kFloorBitrate);
  slot.pipeline = std::move(*pipeline);
  slot.viewer_id = viewer.viewer_id;
  slot.share = quality::kWholeShare;
  slot.forwarding = forwarding;
  return true;
}

}  // namespace

ViewerStream::~ViewerStream() {
  for (RateSlot& slot : slots) unsubscribe(slot);
}

ViewerStream& ViewerStream::operator=(ViewerStream&& other) noexcept {
  // Self-move would otherwise unsubscribe its own slots and then move from itself.
  if (this == &other) return *this;
  // The current watches are released first, or their pipelines would stay referenced by slots
  // being overwritten.
  for (RateSlot& slot : slots) unsubscribe(slot);
  screens = std::move(other.screens);
  slots = std::move(other.slots);
  hub = std::move(other.hub);
  frame_sender = std::move(other.frame_sender);
  frames = std::move(other.frames);
  cursor_sender = std::move(other.cursor_sender);
  cursor = std::move(other.cursor);
  viewer_id = other.viewer_id;
  budget = other.budget;
  return *this;
}

std::shared_ptr<MediaHub> new_media_hub(media::Epoch epoch, capture::CapturerOpener opener,
                                        runtime::OwnThreads threads) {
  auto hub = std::make_shared<MediaHub>();
  hub->epoch = epoch;
  hub->threads = std::move(threads);
  hub->open_capturer = opener ? std::move(opener) : [](const media::DisplayOutput& monitor, media::Epoch at) {
    return capture::open_capturer(monitor, at);
  };
  return hub;
}

ViewerStream new_viewer_stream(std::vector<media::DisplayOutput> screens, std::shared_ptr<MediaHub> hub) {
  ViewerStream viewer;
  // The counter starts at 1, so the first viewer gets id 1 and the default 0 never names a viewer.
  viewer.viewer_id = hub->next_viewer_id.fetch_add(1);
  viewer.budget = hub->budget;
  // Slots are sized from `screens` before it is moved, giving one slot per offered screen.
  viewer.slots.resize(screens.size());
  viewer.screens = std::move(screens);
  viewer.hub = std::move(hub);
  std::tie(viewer.frame_sender, viewer.frames) = runtime::bounded_channel<ScreenFrame>(kViewerFrameCapacity);
  std::tie(viewer.cursor_sender, viewer.cursor) = runtime::bounded_channel<ScreenCursor>(kViewerCursorCapacity);
  return viewer;
}

asio::awaitable<bool> set_watched_monitors(ViewerStream& viewer, std::vector<std::uint32_t> indices) {
  if (viewer.slots.empty()) co_return false;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  bool changed = false;
  for (std::size_t i = 0; i < viewer.slots.size(); ++i) {
    // Both unsubscribing and subscribing happen in one pass, so indices {0, 2} on three screens
    // end with slots 0 and 2 active and slot 1 inactive, whatever was watched before.
    const bool wanted = std::find(indices.begin(), indices.end(), i) != indices.end();
    RateSlot& slot = viewer.slots[i];
    if (slot.active() && !wanted) {
      unsubscribe(slot);
      changed = true;
    } else if (!slot.active() && wanted && i < viewer.screens.size()) {
      // `subscribe` stands first in the `||` so it runs even when `changed` is already true; a
      // failed subscribe leaves the slot inactive and is retried on the next call.
      changed = subscribe(viewer, i, executor) || changed;
    }
  }
  if (changed) quality::split_budget_by_area(viewer.slots, viewer.screens, viewer.budget, std::chrono::steady_clock::now());
  co_return changed;
}

std::vector<std::uint32_t> watched_indices(std::span<const RateSlot> slots) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i].active()) out.push_back(static_cast<std::uint32_t>(i));
  return out;
}

asio::awaitable<void> forward_frames(media::FrameReceiver from, runtime::BoundedSender<ScreenFrame> to,
                                     std::uint64_t index, media::SharedFlag keyframe,
                                     media::SharedFlag encoder_failed, media::SharedFlag forwarding) {
  for (;;) {
    auto item = co_await from.recv();
    // The flag is checked after each receive, so a cleared forwarder may stay parked until the
    // broadcast yields one more item.
    if (!forwarding->load()) co_return;
    if (auto* frame = std::get_if<media::SharedEncodedFrame>(&item)) {
      ScreenFrame forwarded{index, std::move(*frame)};
      auto sent = co_await to.send(std::move(forwarded));
      if (!sent) co_return;
    } else if (std::holds_alternative<runtime::Lagged>(item)) {
      // The frames skipped were references of those still to come.
      keyframe->store(true);
    } else {
      // Any other item means the broadcast closed; the failure flag tells an encoder that gave up
      // from a stopped pipeline.
      if (encoder_failed->load()) {
        ScreenFrame news{index, EncoderFailed{}};
        (void)co_await to.send(std::move(news));
      }
      co_return;
    }
  }
}

asio::awaitable<void> forward_cursor(media::CursorReceiver from, runtime::BoundedSender<ScreenCursor> to,
                                     std::uint64_t index, media::SharedFlag forwarding) {
  for (;;) {
    auto item = co_await from.recv();
    if (!forwarding->load()) co_return;
    if (auto* event = std::get_if<media::CursorEvent>(&item)) {
      ScreenCursor forwarded{index, std::move(*event)};
      auto sent = co_await to.send(std::move(forwarded));
      if (!sent) co_return;
    } else if (std::holds_alternative<runtime::Closed>(item)) {
      co_return;
    }
  }
}

void capture_thread_main(capture::CaptureThreadInputs inputs, capture::CapturerOpener reopen) {
  // The same opener that opened the capturer is passed on, so the capture loop can reopen the
  // monitor the same way.
  capture::run_capture_loop(std::move(inputs), capture::system_thread_clock(), std::move(reopen));
}

void encoder_thread_main(EncoderInputs inputs) {
  // Its end is logged by the encoder and read by the viewers from the
  // pipeline's failure flag; no thread joins this one.
  (void)run_encoder(std::move(inputs));
  // Its encoder is gone: a 1080p one leaves well over a hundred MB free in
  // this thread's arena.
  system::return_free_memory();
}

}  // namespace zelk::host
