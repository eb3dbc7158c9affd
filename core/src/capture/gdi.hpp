// The screen-grab capturer: copies the monitor's rectangle of the screen into
// a bitmap at 25 grabs a second (10 once the picture has been still for 2 s),
// and sends a frame only when a tile hash changed. The logic lives here once;
// the platform side of `ScreenPort` lives in gdi_linux.cpp (XShm) and
// gdi_win32.cpp (BitBlt into a DIB section).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capture/capturer.hpp"
#include "capture/desktop.hpp"
#include "media/cursor.hpp"
#include "media/display.hpp"

namespace zelk::capture::gdi {

// The pointer as the system reports it, in screen coordinates.
struct CursorInfo {
  bool showing = false;
  std::uintptr_t handle = 0;  // names the pointer image; 0 or all ones for none
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// A bitmap read back top-down.
struct Bitmap {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t lines = 0;
};

// A pointer image as the system keeps it: a one-bit mask (AND rows, and for a
// monochrome pointer the XOR rows below them) and maybe a 32-bit colour image.
struct IconBits {
  Bitmap mask;
  std::optional<Bitmap> colour;
  std::uint32_t hotspot_x = 0;
  std::uint32_t hotspot_y = 0;
};

// The screen, a bitmap the size of the monitor and the pointer. Owned by its
// capturer; used on its capture thread.
class ScreenPort {
 public:
  virtual ~ScreenPort() = default;
  // Makes a new bitmap of that size (with its contexts), replacing the old one
  // only on success.
  virtual Result<void, CaptureError> create_dib(std::uint32_t width, std::uint32_t height) = 0;
  // Copies the screen rectangle into the bitmap and waits until it is there.
  virtual Result<void, CaptureError> grab(std::int32_t x, std::int32_t y, std::uint32_t width,
                                          std::uint32_t height) = 0;
  // The bitmap's pixels: width * height * 4 bytes, BGRA rows top to bottom.
  virtual std::span<const std::uint8_t> bits() const = 0;
  virtual std::optional<CursorInfo> cursor_info() = 0;
  virtual std::optional<IconBits> icon_bits(std::uintptr_t handle) = 0;
};

// A port on the whole screen, without a bitmap yet.
std::unique_ptr<ScreenPort> open_screen_port();

// A pointer image as BGRA: a monochrome one through its masks, a colour one
// with its own alpha, or with the AND mask as alpha when it has none.
std::optional<media::CursorShape> icon_to_shape(const IconBits& icon);

// Owned by one capture thread.
class GdiCapturer final : public Capturer {
 public:
  GdiCapturer(std::unique_ptr<ScreenPort> port, const media::DisplayOutput& monitor, media::Epoch epoch,
              ThreadClock& clock = system_thread_clock(), DesktopPort& desktops = system_desktop_port());

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  FrameResult next_frame(std::chrono::steady_clock::duration timeout) override;

 private:
  // A failed grab or bitmap rebuild: nothing while failures have lasted 30 s
  // or less, then the error.
  FrameResult not_grabbed(CaptureError error, std::chrono::steady_clock::time_point now);
  void read_pointer();

  std::unique_ptr<ScreenPort> port_;
  ThreadClock& clock_;
  dxgi::DesktopFollow desktop_;
  media::Epoch epoch_;
  std::shared_ptr<media::FramePool> pool_ = media::FramePool::create();
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint64_t> new_hashes_;
  std::chrono::steady_clock::time_point next_grab_;
  std::chrono::steady_clock::time_point last_change_;
  std::optional<std::chrono::steady_clock::time_point> first_failure_;
  std::int32_t x_;
  std::int32_t y_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint64_t frame_counter_ = 0;
  std::optional<std::uintptr_t> cursor_handle_;
  std::optional<media::CursorPositionEvent> last_position_;
};

// NotAttached for a monitor of width or height 0; otherwise the capturer with
// its bitmap made, or the error of making it.
CapturerResult open(const media::DisplayOutput& monitor, media::Epoch epoch, ThreadClock& clock,
                    std::unique_ptr<ScreenPort> port = nullptr);

}  // namespace zelk::capture::gdi
