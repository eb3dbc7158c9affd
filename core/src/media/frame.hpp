// The pictures of one monitor on their way from the capture thread through the
// encoder thread to the viewers: the pooled pixel buffers, the captured frame,
// the one-frame slot between the two threads, and the encoded frame every
// viewer of the monitor shares.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "media/pixel_memory.hpp"

namespace zelk::media {

// The session's time origin: capture stamps, trace marks and RTP timestamps
// count microseconds from it.
using Epoch = std::chrono::steady_clock::time_point;

// Microseconds from `epoch` to `now`: 0 when `now` is before the epoch,
// saturating at the largest 64-bit value.
std::uint64_t micros_since(Epoch epoch, std::chrono::steady_clock::time_point now);

// A frame's timing record. Marks are microseconds since the epoch: 0 the
// capture stamp, 1 encoding finished, 2 last RTP packet written; 3 to 5 are
// kept empty on the host.
struct FrameTrace {
  std::array<std::optional<std::uint64_t>, 6> marks{};
  std::uint64_t frame_id = 0;  // the capturer's frame counter, 0 for its first frame
  friend bool operator==(const FrameTrace&, const FrameTrace&) = default;
};

// A byte buffer whose length can be set without writing the bytes: a capture
// overwrites every byte anyway, so clearing and zero-filling would only cost a
// second pass over the picture. Owned by one holder; moved, never copied.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  PixelBuffer(PixelBuffer&& other) noexcept;
  PixelBuffer& operator=(PixelBuffer&& other) noexcept;
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  ~PixelBuffer() = default;

  // Empties the buffer and makes room for `length` bytes, whose content is
  // then unspecified; keeps the memory when it is large enough.
  void reset(std::size_t length);

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::span<std::uint8_t> bytes() { return {bytes_.get(), size_}; }
  std::span<const std::uint8_t> bytes() const { return {bytes_.get(), size_}; }

 private:
  PixelMemory bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A capturer's spare pixel buffers, shared by the capturer and whoever holds
// its frames; `mutex_` guards the list. At most `kMaxSpare` buffers wait here.
class FramePool {
 public:
  static constexpr std::size_t kMaxSpare = 4;

  static std::shared_ptr<FramePool> create() { return std::make_shared<FramePool>(); }

  // The most recently returned buffer (or a new one), emptied and sized to
  // `length` bytes.
  PixelBuffer take(std::size_t length);
  // Keeps the buffer for a later `take`, or frees it when the list is full.
  void give_back(PixelBuffer buffer);
  std::size_t spare() const;

 private:
  mutable std::mutex mutex_;
  std::vector<PixelBuffer> spare_;
};

// One captured BGRA picture (blue, green, red, a meaningless fourth byte; rows
// top to bottom, width * 4 bytes each, no padding). Moved from the capturer to
// the frame slot and on to the encoder thread; destroying it gives its buffer
// back to the pool it came from.
class CapturedFrame {
 public:
  // `pixels` must hold width * height * 4 bytes.
  CapturedFrame(FrameTrace trace, PixelBuffer pixels, std::shared_ptr<FramePool> pool, std::uint32_t width,
                std::uint32_t height);
  CapturedFrame(CapturedFrame&&) noexcept = default;
  CapturedFrame& operator=(CapturedFrame&& other) noexcept;
  CapturedFrame(const CapturedFrame&) = delete;
  CapturedFrame& operator=(const CapturedFrame&) = delete;
  ~CapturedFrame();

  FrameTrace trace;
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::span<const std::uint8_t> pixels() const { return pixels_.bytes(); }
  const std::shared_ptr<FramePool>& pool() const { return pool_; }

 private:
  void give_back();

  PixelBuffer pixels_;
  std::shared_ptr<FramePool> pool_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// The latest-frame slot between a capture thread and its encoder thread:
// `mutex_` guards the one frame, `ready_` wakes the encoder. A frame nobody
// took is dropped (its buffer goes back to the pool) when a newer one comes.
class FrameSlot {
 public:
  // Stores the frame, replacing one the encoder did not take, and wakes the
  // encoder.
  void put(CapturedFrame frame);
  // Takes the frame, waiting at most `timeout` for one; the slot is empty
  // afterwards.
  std::optional<CapturedFrame> take(std::chrono::steady_clock::duration timeout);
  // Takes the frame without waiting.
  std::optional<CapturedFrame> try_take();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<CapturedFrame> frame_;
};

// A VP9 frame built once by the encoder thread, then shared read-only (as
// `SharedEncodedFrame`) by every viewer of the monitor.
struct EncodedFrame {
  FrameTrace trace;
  std::vector<std::uint8_t> data;  // the compressed frame
  std::uint32_t width = 0;         // the encoded picture size
  std::uint32_t height = 0;
  bool keyframe = false;
};

using SharedEncodedFrame = std::shared_ptr<const EncodedFrame>;

}  // namespace zelk::media
