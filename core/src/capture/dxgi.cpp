/*
 * Turns desktop duplication into frames and pointer events for one monitor. `open` opens the port
 * and duplicates once. `next_frame` then acquires a frame, copies a newly presented picture to
 * staging, queues pointer shape and position, releases the frame, and only then maps staging into
 * a pooled buffer. Failures pass through `after_error`: lost access, or a desktop switch seen
 * while the screen is quiet, leads to `recreate_duplication`, which retries for up to 30 s, and
 * other errors go back to the caller. `duplicated_` records whether a duplication is held, so it
 * is released only when one is.
 */
#include "capture/dxgi.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "logging/log.hpp"

namespace zelk::capture::dxgi {
namespace {

using namespace std::chrono_literals;
// Log target of this module's messages.
constexpr std::string_view kTarget = "zelk_remote_core::capture::dxgi";

std::uint32_t timeout_ms(std::chrono::steady_clock::duration t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
  // Truncated to whole milliseconds and clamped into 32 bits: 16.7 ms waits 16 ms, and a negative
  // duration waits 0.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Bit `c` of a most-significant-bit-first row; nothing beyond the row or data.
std::optional<bool> mask_bit(std::span<const std::uint8_t> bytes, std::size_t row_start, std::uint32_t pitch,
                             std::uint32_t c) {
  const std::size_t byte = c / 8;
  if (byte >= pitch || row_start + byte >= bytes.size()) return std::nullopt;
  // Bit 10 is in byte 1, shifted right by 5, since the first column is the byte's top bit.
  return (bytes[row_start + byte] >> (7 - c % 8) & 1) != 0;
}

}  // namespace

std::optional<media::CursorShape> pointer_shape_to_bgra(std::uint32_t type, std::uint32_t width,
                                                        std::uint32_t height, std::uint32_t pitch,
                                                        std::uint32_t hotspot_x, std::uint32_t hotspot_y,
                                                        std::span<const std::uint8_t> bytes) {
  media::CursorShape shape{.pixels = {}, .width = width, .height = height, .hotspot_x = hotspot_x,
                           .hotspot_y = hotspot_y};
  switch (type) {
    case kMonochrome: {
      // Height counts both masks: height 64 gives a 32-row pointer whose XOR rows begin 32 pitches
      // in.
      const std::uint32_t h = height / 2;
      shape.height = h;
      shape.pixels.resize(std::size_t{width} * h * 4);
      for (std::uint32_t r = 0; r < h; ++r) {
        const std::size_t and_row = std::size_t{r} * pitch;
        const std::size_t xor_row = std::size_t{r + h} * pitch;
        for (std::uint32_t c = 0; c < width; ++c) {
          const auto and_bit = mask_bit(bytes, and_row, pitch, c);
          const auto xor_bit = mask_bit(bytes, xor_row, pitch, c);
          // One missing bit drops the whole shape rather than showing part of it.
          if (!and_bit || !xor_bit) return std::nullopt;
          std::uint8_t* px = shape.pixels.data() + (std::size_t{r} * width + c) * 4;
          // A set XOR bit is white whether the AND bit would have kept or inverted the screen; AND
          // alone is transparent; neither bit is opaque black.
          if (*xor_bit) {
            std::memset(px, 255, 4);
          } else if (*and_bit) {
            std::memset(px, 0, 4);
          } else {
            px[0] = px[1] = px[2] = 0;
            px[3] = 255;
          }
        }
      }
      return shape;
    }
    case kColor:
    case kMaskedColor: {
      const std::size_t row_bytes = std::size_t{width} * 4;
      // With more than one row, rows may not overlap: the pitch must hold a whole row.
      if (height > 0 && (row_bytes > pitch && height > 1)) return std::nullopt;
      // The last row must end inside the data: width 32, pitch 128 and height 32 need 31 * 128 +
      // 128 = 4096 bytes.
      if (height > 0 && std::size_t{height - 1} * pitch + row_bytes > bytes.size()) return std::nullopt;
      shape.pixels.resize(row_bytes * height);
      copy_rows(shape.pixels.data(), bytes.data(), pitch, width, height);
      // Masked colour uses its alpha byte as a mask, rewritten here into straight alpha.
      if (type == kMaskedColor) {
        for (std::size_t i = 0; i < shape.pixels.size(); i += 4) {
          std::uint8_t* px = shape.pixels.data() + i;
          if (px[3] == 0) {
            px[3] = 255;  // the colour replaces the screen
          } else if (px[0] != 0 || px[1] != 0 || px[2] != 0) {
            std::memset(px, 255, 4);  // would invert the screen: shown white
          } else {
            px[3] = 0;  // leaves the screen as it is
          }
        }
      }
      return shape;
    }
    default:
      return std::nullopt;
  }
}

void copy_rows(std::uint8_t* to, const std::uint8_t* from, std::size_t row_pitch, std::uint32_t width,
               std::uint32_t height) {
  const std::size_t row_bytes = std::size_t{width} * 4;
  // Packed source rows go in one copy; 1920 pixels with a 7936-byte pitch go row by row, 7680
  // bytes each.
  if (row_pitch == row_bytes) {
    std::memcpy(to, from, row_bytes * height);
    return;
  }
  for (std::uint32_t r = 0; r < height; ++r) std::memcpy(to + r * row_bytes, from + r * row_pitch, row_bytes);
}

// The desktop follower shares the capturer's clock, so its 100 ms spacing runs on the same time as
// the capture waits.
DxgiCapturer::DxgiCapturer(std::unique_ptr<DuplicationPort> port, Duplicated size, media::Epoch epoch,
                           ThreadClock& clock, DesktopPort& desktops)
    : port_(std::move(port)),
      clock_(clock),
      desktop_(desktops, clock),
      epoch_(epoch),
      width_(size.width),
      height_(size.height) {}

DxgiCapturer::~DxgiCapturer() {
  // After a failed recreation nothing is held, and nothing is released.
  if (duplicated_) port_->release_duplication();
}

Result<void, CaptureError> DxgiCapturer::recreate_duplication(std::chrono::steady_clock::duration timeout) {
  // The deadline is set once at entry, so all attempts together last about 30 s, whatever
  // `timeout` is.
  const auto deadline = clock_.now() + 30s;
  for (;;) {
    if (duplicated_) port_->release_duplication();
    duplicated_ = false;
    // A failed desktop switch is only logged; duplication is still attempted on the current
    // desktop.
    if (auto followed = follow_input_desktop(desktop_); !followed)
      log::debug(kTarget, "input desktop not followed", {log::display("error", followed.error())});
    auto made = port_->duplicate_output();
    if (made) {
      duplicated_ = true;
      // The size is taken again, since a mode change can alter it.
      width_ = made->width;
      height_ = made->height;
      return {};
    }
    if (made.error().kind() == CaptureError::Kind::Os && made.error().code() == kAccessDenied)
      return fail(std::move(made.error()));
    if (clock_.now() >= deadline) return fail(std::move(made.error()));
    log::debug(kTarget, "duplication not back yet", {log::display("error", made.error())});
    // Each failed attempt waits `timeout` before the next.
    clock_.sleep_for(timeout);
  }
}

FrameResult DxgiCapturer::after_error(CaptureError error, std::chrono::steady_clock::time_point start,
                                      std::chrono::steady_clock::duration timeout) {
  // A successful recreation still yields no picture for this call; the next call acquires from the
  // new duplication.
  const auto recreate = [&]() -> FrameResult {
    if (auto made = recreate_duplication(timeout); !made) return fail(std::move(made.error()));
    return std::nullopt;
  };
  if (error.kind() == CaptureError::Kind::Os && error.code() == kAccessLost) return recreate();
  if (error.kind() == CaptureError::Kind::Os && error.code() == kWaitTimeout) {
    // A quiet screen is the moment to notice a desktop switch, which leaves the
    // duplication showing the old desktop.
    auto followed = follow_input_desktop(desktop_);
    if (followed && *followed) return recreate();
    const auto passed = clock_.now() - start;
    // The call is held to about `timeout` in all: with 100 ms and 30 ms already spent, it sleeps
    // 70 ms.
    if (passed < timeout) clock_.sleep_for(timeout - passed);
    return std::nullopt;
  }
  // Any other error goes back unchanged, with no recreation.
  return fail(std::move(error));
}

Result<void, CaptureError> DxgiCapturer::read_pointer_shape(std::uint32_t size) {
  // The buffer has the size the frame reported for the new image.
  std::vector<std::uint8_t> buffer(size);
  auto info = port_->pointer_shape(buffer);
  if (!info) return fail(std::move(info.error()));
  auto shape = pointer_shape_to_bgra(info->type, info->width, info->height, info->pitch,
                                     static_cast<std::uint32_t>(std::max(info->hotspot_x, 0)),
                                     static_cast<std::uint32_t>(std::max(info->hotspot_y, 0)), buffer);
  // An image that cannot be converted queues no event but is not an error.
  if (shape) queue_cursor_event(media::CursorShapeEvent{std::make_shared<const media::CursorShape>(std::move(*shape))});
  return {};
}

FrameResult DxgiCapturer::next_frame(std::chrono::steady_clock::duration timeout) {
  // Taken before acquiring, so `after_error` counts the whole call when it tops up the wait.
  const auto start = clock_.now();
  // Only a failed recreation leaves no duplication; it is retried here, and the call returns no
  // picture.
  if (!duplicated_) {
    if (auto made = recreate_duplication(timeout); !made) return fail(std::move(made.error()));
    return std::nullopt;
  }
  auto info = port_->acquire_next_frame(timeout_ms(timeout));
  if (!info) return after_error(std::move(info.error()), start, timeout);
  // Stamped at acquisition, before any copying.
  const auto stamp = media::micros_since(epoch_, clock_.now());

  bool copied = false;
  // A picture counts only when newly presented; a resource without a new present is let go
  // uncopied.
  if (info->last_present_time != 0 && info->has_resource) {
    if (auto done = port_->copy_to_staging(); !done) return after_error(std::move(done.error()), start, timeout);
    copied = true;
  } else if (info->has_resource) {
    port_->release_resource();
  }
  // Shape and position are read while the frame is held, before `release_frame`.
  if (info->pointer_shape_buffer_size != 0) {
    if (auto read = read_pointer_shape(info->pointer_shape_buffer_size); !read)
      return after_error(std::move(read.error()), start, timeout);
  }
  if (info->last_mouse_update_time != 0)
    queue_cursor_event(media::CursorPositionEvent{info->pointer_visible, info->pointer_x, info->pointer_y});
  if (auto released = port_->release_frame(); !released)
    return after_error(std::move(released.error()), start, timeout);
  // No new picture means nothing to map.
  if (!copied) return std::nullopt;

  auto mapped = port_->map_staging();
  // A failed map is returned as is, with no recreation.
  if (!mapped) return fail(std::move(mapped.error()));
  // The buffer comes from and returns to the capturer's pool, packed at the current size.
  auto pixels = pool_->take(std::size_t{width_} * height_ * 4);
  copy_rows(pixels.data(), mapped->data, mapped->row_pitch, width_, height_);
  // Unmapped only after the copy, since the mapped data is valid only until then.
  port_->unmap_staging();

  media::FrameTrace trace;
  trace.marks[0] = stamp;
  // Frame ids count from 0 in capture order.
  trace.frame_id = frame_counter_++;
  return media::CapturedFrame(trace, std::move(pixels), pool_, width_, height_);
}

CapturerResult open(const media::DisplayOutput& monitor, media::Epoch epoch, ThreadClock& clock) {
  auto port = open_port(monitor);
  if (!port) return fail(std::move(port.error()));
  // Duplicating here learns the size and hands over a port that is already duplicated, matching
  // `duplicated_` starting true.
  auto size = (*port)->duplicate_output();
  // Either step's error is returned, so `open_capturer` can fall back to screen grabs.
  if (!size) return fail(std::move(size.error()));
  return std::make_unique<DxgiCapturer>(std::move(*port), *size, epoch, clock);
}

}  // namespace zelk::capture::dxgi
