// A capturer that paints its own small pictures, for tests of what runs
// behind the capture seam (pipelines, viewers, the streaming loop) without a
// screen: every picture differs from the one before, is stamped like a real
// capture, and the first one brings a pointer image and position.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/capturer.hpp"
#include "media/frame.hpp"
#include "media/stream.hpp"

namespace zelk::test {

// How many synthetic capturers a test's opener made and how many still live.
struct CapturerCount {
  std::atomic<int> opened{0};
  std::atomic<int> alive{0};
};

// The encoder threads of the pipelines a test watched, seen through the rate
// settings each one holds until it returns. A test waits for them at its end:
// the threads are detached, and one still encoding while the process exits
// would meet torn-down libraries.
class EncoderThreads {
 public:
  void note(const std::shared_ptr<media::StreamSettings>& settings) { seen_.push_back(settings); }
  bool ended() const {
    for (const auto& s : seen_)
      if (!s.expired()) return false;
    return true;
  }

 private:
  std::vector<std::weak_ptr<media::StreamSettings>> seen_;
};

class SyntheticCapturer final : public capture::Capturer {
 public:
  SyntheticCapturer(media::Epoch epoch, std::uint32_t width, std::uint32_t height,
                    std::shared_ptr<CapturerCount> count)
      : epoch_(epoch), width_(width), height_(height), count_(std::move(count)) {
    ++count_->opened;
    ++count_->alive;
  }
  ~SyntheticCapturer() override { --count_->alive; }

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }

  capture::FrameResult next_frame(std::chrono::steady_clock::duration timeout) override {
    // About 100 pictures a second, as a busy screen gives them.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(timeout, std::chrono::milliseconds(10)));
    if (frames_ == 0) {
      auto shape = std::make_shared<media::CursorShape>();
      shape->width = shape->height = 2;
      shape->pixels.assign(16, 0xFF);
      shape->hotspot_x = 1;
      queue_cursor_event(media::CursorShapeEvent{std::move(shape)});
      queue_cursor_event(media::CursorPositionEvent{true, 5, 6});
    }
    const std::size_t size = std::size_t{width_} * height_ * 4;
    media::PixelBuffer pixels = pool_->take(size);
    for (std::size_t i = 0; i < size; ++i) pixels.data()[i] = static_cast<std::uint8_t>((i / 4 + frames_ * 7) & 0xFF);
    media::FrameTrace trace;
    trace.frame_id = frames_++;
    trace.marks[0] = media::micros_since(epoch_, std::chrono::steady_clock::now());
    return media::CapturedFrame(trace, std::move(pixels), pool_, width_, height_);
  }

 private:
  media::Epoch epoch_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::shared_ptr<CapturerCount> count_;
  std::shared_ptr<media::FramePool> pool_ = media::FramePool::create();
  std::uint64_t frames_ = 0;
};

}  // namespace zelk::test
