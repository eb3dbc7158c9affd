// The duplication capturer: a monitor's picture and pointer from desktop
// duplication (DXGI on Windows, XShm with XDamage and XFixes on Linux),
// following the input desktop. The logic lives here once; the platform side
// of `DuplicationPort` lives in dxgi_linux.cpp and dxgi_win32.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "capture/capturer.hpp"
#include "capture/desktop.hpp"
#include "media/cursor.hpp"
#include "media/display.hpp"

namespace zelk::capture::dxgi {

// Pointer image kinds of the duplication interface.
inline constexpr std::uint32_t kMonochrome = 1;
inline constexpr std::uint32_t kColor = 2;
inline constexpr std::uint32_t kMaskedColor = 4;

// Converts a pointer image to BGRA with straight alpha: monochrome AND/XOR
// masks (height counts both masks), colour with its own alpha, or masked
// colour; inverting pixels are shown white. Nothing for an unknown kind or
// too little data.
std::optional<media::CursorShape> pointer_shape_to_bgra(std::uint32_t type, std::uint32_t width,
                                                        std::uint32_t height, std::uint32_t pitch,
                                                        std::uint32_t hotspot_x, std::uint32_t hotspot_y,
                                                        std::span<const std::uint8_t> bytes);

// Copies `height` rows of `width` * 4 bytes from rows `row_pitch` bytes apart
// into packed rows.
void copy_rows(std::uint8_t* to, const std::uint8_t* from, std::size_t row_pitch, std::uint32_t width,
               std::uint32_t height);

// What one acquired frame reports.
struct FrameInfo {
  std::int64_t last_present_time = 0;       // 0: no new picture
  std::int64_t last_mouse_update_time = 0;  // 0: the pointer did not move
  bool pointer_visible = false;
  std::int32_t pointer_x = 0;  // relative to the output's top-left corner
  std::int32_t pointer_y = 0;
  std::uint32_t pointer_shape_buffer_size = 0;  // 0: the pointer image did not change
  bool has_resource = false;                    // a desktop picture came with the frame
};

struct PointerShapeInfo {
  std::uint32_t type = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pitch = 0;
  std::int32_t hotspot_x = 0;
  std::int32_t hotspot_y = 0;
};

// The size of a new duplication's pictures.
struct Duplicated {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The staging picture, readable until `unmap_staging`.
struct Mapped {
  const std::uint8_t* data = nullptr;
  std::size_t row_pitch = 0;
};

// One duplicated output on its device: the duplication, the acquired frame
// and the staging picture. Owned by its capturer; used on its capture thread.
class DuplicationPort {
 public:
  virtual ~DuplicationPort() = default;
  // Duplicates the output and makes a staging picture of its size, replacing
  // the old ones.
  virtual Result<Duplicated, CaptureError> duplicate_output() = 0;
  // Drops the duplication (there is none until the next `duplicate_output`).
  virtual void release_duplication() = 0;
  // Waits up to `timeout_ms` for a new frame and holds it until `release_frame`.
  virtual Result<FrameInfo, CaptureError> acquire_next_frame(std::uint32_t timeout_ms) = 0;
  // Copies the acquired picture into the staging picture and lets go of it.
  virtual Result<void, CaptureError> copy_to_staging() = 0;
  // Lets go of the acquired picture without copying it.
  virtual void release_resource() = 0;
  // The new pointer image into `buffer` (of the reported size).
  virtual Result<PointerShapeInfo, CaptureError> pointer_shape(std::span<std::uint8_t> buffer) = 0;
  virtual Result<void, CaptureError> release_frame() = 0;
  virtual Result<Mapped, CaptureError> map_staging() = 0;
  virtual void unmap_staging() = 0;
};

// Opens the duplication port of the monitor's adapter and output (without
// duplicating yet): NotAttached when the output is not on the desktop, an Os
// error when there is no such adapter or output or no device for it.
Result<std::unique_ptr<DuplicationPort>, CaptureError> open_port(const media::DisplayOutput& monitor);

// Owned by one capture thread.
class DxgiCapturer final : public Capturer {
 public:
  // `port` already duplicated, with pictures of `size`.
  DxgiCapturer(std::unique_ptr<DuplicationPort> port, Duplicated size, media::Epoch epoch,
               ThreadClock& clock = system_thread_clock(), DesktopPort& desktops = system_desktop_port());
  ~DxgiCapturer() override;

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  FrameResult next_frame(std::chrono::steady_clock::duration timeout) override;

  // Drops the duplication and makes it again, following the input desktop
  // first; retries every `timeout` for 30 s, except after access denied.
  Result<void, CaptureError> recreate_duplication(std::chrono::steady_clock::duration timeout);

 private:
  FrameResult after_error(CaptureError error, std::chrono::steady_clock::time_point start,
                          std::chrono::steady_clock::duration timeout);
  Result<void, CaptureError> read_pointer_shape(std::uint32_t size);

  std::unique_ptr<DuplicationPort> port_;
  bool duplicated_ = true;
  ThreadClock& clock_;
  DesktopFollow desktop_;
  media::Epoch epoch_;
  std::shared_ptr<media::FramePool> pool_ = media::FramePool::create();
  std::uint64_t frame_counter_ = 0;
  std::uint32_t width_;
  std::uint32_t height_;
};

// Opens the port and duplicates the output, as a capturer.
CapturerResult open(const media::DisplayOutput& monitor, media::Epoch epoch, ThreadClock& clock);

}  // namespace zelk::capture::dxgi
