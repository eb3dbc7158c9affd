/*
 * Turns the platform's screen grabs into frames. icon_to_shape converts a pointer image to BGRA.
 * GdiCapturer paces the grabs, follows desktop switches, and rebuilds the bitmap after a switch or
 * a failure. It compares tile hashes so that an unchanged picture sends no frame. Pointer changes
 * are queued as cursor events on each successful grab, whether or not a frame follows. Failed
 * grabs give no frame until they have gone on for more than 30 s, and open checks the monitor and
 * makes the first bitmap before the capturer exists.
 */
#include "capture/gdi.hpp"

#include <algorithm>
#include <cstring>

#include "capture/dirty.hpp"
#include "capture/dxgi.hpp"
#include "logging/log.hpp"

namespace zelk::capture::gdi {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "zelk_remote_core::capture::gdi";

// Rows of a one-bit mask are padded to 32 bits: width 33 takes (33 + 31) / 32 * 4 = 8 bytes.
std::uint32_t mask_stride(std::uint32_t width) { return (width + 31) / 32 * 4; }

}  // namespace

std::optional<media::CursorShape> icon_to_shape(const IconBits& icon) {
  const std::uint32_t stride = mask_stride(icon.mask.width);
  if (!icon.colour) {
    return dxgi::pointer_shape_to_bgra(dxgi::kMonochrome, icon.mask.width, icon.mask.lines, stride, icon.hotspot_x,
                                       icon.hotspot_y, icon.mask.bytes);
  }
  const Bitmap& colour = *icon.colour;
  const std::size_t length = std::size_t{colour.width} * colour.lines * 4;
  // A colour image shorter than width * lines * 4 bytes gives no shape.
  if (colour.bytes.size() < length) return std::nullopt;
  media::CursorShape shape{.pixels = std::vector<std::uint8_t>(colour.bytes.begin(), colour.bytes.begin() + length),
                           .width = colour.width, .height = colour.lines, .hotspot_x = icon.hotspot_x,
                           .hotspot_y = icon.hotspot_y};
  bool has_alpha = false;
  // Any non-zero alpha byte means the image carries its own alpha, and it is then used as is.
  for (std::size_t i = 3; i < length; i += 4) has_alpha = has_alpha || shape.pixels[i] != 0;
  if (!has_alpha) {
    // An old-style pointer: transparency comes from the AND mask.
    for (std::uint32_t r = 0; r < colour.lines; ++r) {
      for (std::uint32_t c = 0; c < colour.width; ++c) {
        // Bits run from the high bit down: column 10 is bit 0x20 of byte 1 of the row. A set AND
        // bit makes the pixel transparent; a mask too short leaves it opaque.
        const std::size_t byte = std::size_t{r} * stride + c / 8;
        const bool transparent = byte < icon.mask.bytes.size() && (icon.mask.bytes[byte] >> (7 - c % 8) & 1) != 0;
        shape.pixels[(std::size_t{r} * colour.width + c) * 4 + 3] = transparent ? 0 : 255;
      }
    }
  }
  return shape;
}

GdiCapturer::GdiCapturer(std::unique_ptr<ScreenPort> port, const media::DisplayOutput& monitor, media::Epoch epoch,
                         ThreadClock& clock, DesktopPort& desktops)
    : port_(std::move(port)),
      clock_(clock),
      desktop_(desktops, clock),
      epoch_(epoch),
      next_grab_(clock.now()),
      last_change_(next_grab_),
      x_(monitor.x),
      y_(monitor.y),
      width_(monitor.width),
      height_(monitor.height) {}

FrameResult GdiCapturer::not_grabbed(CaptureError error, std::chrono::steady_clock::time_point now) {
  // The timer starts at the first failure and is cleared by the next successful grab.
  if (!first_failure_) first_failure_ = now;
  if (now - *first_failure_ > 30s) return fail(std::move(error));
  log::debug(kTarget, "screen not grabbed", {log::display("error", error)});
  return std::nullopt;
}

void GdiCapturer::read_pointer() {
  const auto info = port_->cursor_info();
  if (!info) return;
  // A handle of 0 or all ones counts as no pointer, even while shown.
  const bool visible = info->showing && info->handle != 0 && info->handle != ~std::uintptr_t{0};
  if (visible && cursor_handle_ != info->handle) {
    if (auto icon = port_->icon_bits(info->handle)) {
      if (auto shape = icon_to_shape(*icon)) {
        queue_cursor_event(media::CursorShapeEvent{std::make_shared<const media::CursorShape>(std::move(*shape))});
        // cursor_handle_ moves only after a shape was made, so a failed conversion is tried again
        // on the next grab.
        cursor_handle_ = info->handle;
      }
    }
  }
  // Wrapping subtraction, as the system's own coordinates do.
  const media::CursorPositionEvent position{
      visible, static_cast<std::int32_t>(static_cast<std::uint32_t>(info->x) - static_cast<std::uint32_t>(x_)),
      static_cast<std::int32_t>(static_cast<std::uint32_t>(info->y) - static_cast<std::uint32_t>(y_))};
  // A position event is queued only on a change. With the pointer at x 100 and a monitor at 1920,
  // the wrapped difference reads as -1820.
  if (last_position_ != position) {
    queue_cursor_event(position);
    last_position_ = position;
  }
}

FrameResult GdiCapturer::next_frame(std::chrono::steady_clock::duration timeout) {
  const auto start = clock_.now();
  // Called early, it sleeps until the next grab or the timeout, whichever comes first, and returns
  // no frame.
  if (start < next_grab_) {
    clock_.sleep_for(std::min(timeout, next_grab_ - start));
    return std::nullopt;
  }
  // Grabs come every 40 ms while the picture changes, and every 100 ms after more than 2 s without
  // a change.
  next_grab_ = start + (start - last_change_ > 2s ? 100ms : 40ms);

  auto switched = dxgi::follow_input_desktop(desktop_);
  // The old contexts belong to the previous desktop, and a failure may have
  // left them unusable: both call for new ones.
  if ((switched && *switched) || first_failure_) {
    if (auto made = port_->create_dib(width_, height_); !made) return not_grabbed(std::move(made.error()), start);
  }
  if (auto grabbed = port_->grab(x_, y_, width_, height_); !grabbed)
    return not_grabbed(std::move(grabbed.error()), start);
  first_failure_.reset();
  const auto stamp = media::micros_since(epoch_, clock_.now());

  read_pointer();

  const auto bits = port_->bits();
  dirty::hash_tiles(bits, width_, height_, new_hashes_);
  // After the swap, new_hashes_ holds the previous hashes, so equal means no tile changed. hashes_
  // starts empty, so the first grab is compared against nothing.
  hashes_.swap(new_hashes_);
  if (hashes_ == new_hashes_) return std::nullopt;

  last_change_ = start;
  const std::size_t length = std::size_t{width_} * height_ * 4;
  // The pixel buffer comes from the pool and returns to it with the frame. At most bits.size()
  // bytes are copied into it.
  auto pixels = pool_->take(length);
  std::memcpy(pixels.data(), bits.data(), std::min(length, bits.size()));
  media::FrameTrace trace;
  trace.marks[0] = stamp;
  trace.frame_id = frame_counter_++;
  return media::CapturedFrame(trace, std::move(pixels), pool_, width_, height_);
}

CapturerResult open(const media::DisplayOutput& monitor, media::Epoch epoch, ThreadClock& clock,
                    std::unique_ptr<ScreenPort> port) {
  if (monitor.width == 0 || monitor.height == 0) return fail(CaptureError::not_attached(monitor.name));
  if (!port) port = open_screen_port();
  // The bitmap is made before the capturer, so a first failure is returned directly instead of
  // starting the 30 s grace.
  if (auto made = port->create_dib(monitor.width, monitor.height); !made) return fail(std::move(made.error()));
  return std::make_unique<GdiCapturer>(std::move(port), monitor, epoch, clock);
}

}  // namespace zelk::capture::gdi
