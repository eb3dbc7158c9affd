// What a monitor's pipeline shares between its capture thread, its encoder
// thread and the viewers: the flags, the rate settings and the two broadcasts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "media/cursor.hpp"
#include "media/frame.hpp"
#include "runtime/channel.hpp"

namespace zelk::media {

// The pipeline's stop flag (set once by the pipeline, read by both threads)
// and its keyframe flag (set by any viewer and by the encoder when it builds a
// new encoder; exchanged with false by the encoder before each encode).
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline SharedFlag make_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

// Sets a stop flag from a std::stop_callback: a thread's flag also set by the
// runtime's stop.
struct RaiseFlag {
  SharedFlag flag;
  void operator()() const { flag->store(true); }
};

// The hub's bit-rate budget per viewer, and the rate ceiling of every pipeline.
inline constexpr std::uint32_t kBudgetBitrate = 4'000'000;
inline constexpr std::uint32_t kMaxFps = 60;

// One viewer's request to a pipeline.
struct ViewerRate {
  std::uint32_t bitrate = 0;  // bit/s
  std::uint32_t fps = 0;
  friend bool operator==(const ViewerRate&, const ViewerRate&) = default;
};

// A pipeline's rate: the smallest request of its viewers. Shared by the
// pipeline, rate control and the encoder thread. Writers take `mutex`, which
// guards `viewers` and the writes of the two minimums; the encoder reads each
// minimum once per frame without the lock (`bitrate_now`, `fps_now`), so a
// frame may see the newer bit rate with the older frame rate.
struct StreamSettings {
  std::mutex mutex;
  std::map<std::uint64_t, ViewerRate> viewers;  // by viewer id
  std::atomic<std::uint32_t> bitrate{kBudgetBitrate};  // bit/s; kept when `viewers` empties
  std::atomic<std::uint32_t> fps{kMaxFps};             // at most kMaxFps; kept when `viewers` empties

  std::uint32_t bitrate_now() const { return bitrate.load(std::memory_order_relaxed); }
  std::uint32_t fps_now() const { return fps.load(std::memory_order_relaxed); }
};

// Capacities of a pipeline's broadcasts: a slow viewer loses frames rather
// than hold the encoder back.
inline constexpr std::size_t kFrameBroadcastCapacity = 2;
inline constexpr std::size_t kCursorBroadcastCapacity = 256;

// Encoded frames, sent by the encoder thread to every watching viewer.
using FrameSender = runtime::BroadcastSender<SharedEncodedFrame>;
using FrameReceiver = runtime::BroadcastReceiver<SharedEncodedFrame>;
// Pointer events, sent by the capture thread to every watching viewer.
using CursorSender = runtime::BroadcastSender<CursorEvent>;
using CursorReceiver = runtime::BroadcastReceiver<CursorEvent>;

}  // namespace zelk::media
