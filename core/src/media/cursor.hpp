// The mouse pointer as the capture thread reports it: its image, its position
// on the monitor, and the newest image a late viewer starts from.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

namespace zelk::media {

// A pointer image. A plain value, shared read-only once built.
struct CursorShape {
  std::vector<std::uint8_t> pixels;  // 4 bytes a pixel: blue, green, red, alpha; rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hotspot_x = 0;  // the image pixel that marks the pointer position
  std::uint32_t hotspot_y = 0;
  friend bool operator==(const CursorShape&, const CursorShape&) = default;
};

using SharedCursorShape = std::shared_ptr<const CursorShape>;

// The pointer took a new image.
struct CursorShapeEvent {
  SharedCursorShape shape;
};

// The pointer moved, appeared or hid; pixels from the monitor's top-left corner.
struct CursorPositionEvent {
  bool visible = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const CursorPositionEvent&, const CursorPositionEvent&) = default;
};

// A small value, copied through the cursor channels.
using CursorEvent = std::variant<CursorShapeEvent, CursorPositionEvent>;

// A pipeline's newest pointer image, written by its capture thread and read by
// each streaming loop as it starts; `mutex_` guards it.
class LastShape {
 public:
  void store(SharedCursorShape shape) {
    std::lock_guard lock(mutex_);
    shape_ = std::move(shape);
  }
  // Empty until the first image.
  SharedCursorShape load() const {
    std::lock_guard lock(mutex_);
    return shape_;
  }

 private:
  mutable std::mutex mutex_;
  SharedCursorShape shape_;
};

}  // namespace zelk::media
