// The Linux side of desktop duplication: the monitor's rectangle of the root
// window, read with XShm when XDamage reports a change inside it, and the
// pointer from XFixes. A change of the monitor's geometry, or an X error,
// loses the duplication as a mode change does on Windows.
#include "capture/dxgi.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "capture/x11_linux.hpp"

// Last: Xlib's macros (None, Status, Bool) would clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace zelk::capture::dxgi {
namespace {

// True when the damage rectangle and the monitor overlap; edges that only touch do not count. The
// sums are done in 64 bits so a large origin plus a width cannot wrap. For example, a monitor at x
// 1920 of width 1920 and a rectangle at x 100 of width 200: the rectangle ends at 300, which is
// not past 1920, so it does not count.
bool intersects(const XRectangle& r, const media::DisplayOutput& m) {
  return r.x < std::int64_t{m.x} + m.width && std::int64_t{r.x} + r.width > m.x &&
         r.y < std::int64_t{m.y} + m.height && std::int64_t{r.y} + r.height > m.y;
}

// acquire_next_frame compares the geometry against the monitor_ that duplicate_output recorded.
// copy_to_staging and map_staging work on the staging_ picture it made, and release_duplication
// drops that picture again.
class XDuplicationPort final : public DuplicationPort {
 public:
  XDuplicationPort(x11::Connection connection, std::uint32_t output, int damage_event, int fixes_event)
      : connection_(std::move(connection)), output_(output), damage_event_(damage_event), fixes_event_(fixes_event) {}

  ~XDuplicationPort() override {
    release_duplication();
    forget_cursor();
  }

  Result<Duplicated, CaptureError> duplicate_output() override {
    // Any earlier duplication is dropped first, so calling this again replaces it instead of
    // stacking Damage objects.
    release_duplication();
    auto monitor = current_monitor();
    if (!monitor) return fail(std::move(monitor.error()));
    auto picture = x11::Picture::create(connection_, monitor->width, monitor->height);
    if (!picture) return fail(std::move(picture.error()));
    Display* display = connection_.display();
    // The trap is held across all three requests below and checked once after them.
    x11::ErrorTrap trap(connection_);
    // NonEmpty reporting sends one event when the damaged region goes from empty to non-empty.
    // read_events subtracts the region each time so that a later change raises a new event.
    damage_ = XDamageCreate(display, connection_.root(), XDamageReportNonEmpty);
    XFixesSelectCursorInput(display, connection_.root(), XFixesDisplayCursorNotifyMask);
    {
      // RandR calls are made under the shared extension lock, as in read_events and open_port.
      const auto extensions = x11::lock_extensions();
      XRRSelectInput(display, connection_.root(), RRScreenChangeNotifyMask);
    }
    if (auto made = trap.check("XDamageCreate"); !made) {
      // The handle is zeroed so release_duplication does not try to destroy an object the server
      // refused.
      damage_ = 0;
      return fail(std::move(made.error()));
    }
    // monitor_ and staging_ are set only after everything succeeded. A failure above leaves the
    // port released, with no staging picture.
    monitor_ = *monitor;
    staging_.emplace(std::move(*picture));
    // A new duplication starts with the whole picture and the pointer image,
    // as the system's does.
    picture_pending_ = true;
    shape_pending_ = true;
    // Clearing the last pointer makes the first frame of the new duplication carry the pointer
    // position.
    last_pointer_.reset();
    return Duplicated{monitor->width, monitor->height};
  }

  void release_duplication() override {
    // The Damage object is destroyed only on a live connection; on a broken one the handle is just
    // dropped. staging_ is freed either way.
    if (damage_ != 0 && !connection_.broken()) {
      x11::ErrorTrap trap(connection_);
      XDamageDestroy(connection_.display(), damage_);
      (void)trap.check("XDamageDestroy");
    }
    damage_ = 0;
    staging_.reset();
  }

  Result<FrameInfo, CaptureError> acquire_next_frame(std::uint32_t timeout_ms) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (connection_.broken()) return fail(CaptureError::os(kAccessLost, "the X server is gone"));
    // Monitors set through RandR 1.5 change without an event of their own, so
    // the geometry is compared once a wait.
    auto monitor = current_monitor();
    // A monitor that vanished, moved or changed size fails as access lost. For example, a
    // 1920x1080 monitor now reporting 2560x1440 fails here before any events are read.
    if (!monitor || monitor->x != monitor_.x || monitor->y != monitor_.y || monitor->width != monitor_.width ||
        monitor->height != monitor_.height)
      return fail(CaptureError::os(kAccessLost, "the monitor's mode changed"));
    // Each pass drains the events and then reports what is pending. A report with no picture, no
    // pointer change and no shape keeps the loop waiting until the deadline.
    for (;;) {
      if (auto read = read_events(); !read) return fail(std::move(read.error()));
      auto info = pending_frame();
      if (!info) return fail(std::move(info.error()));
      if (info->last_present_time != 0 || info->last_mouse_update_time != 0 || info->pointer_shape_buffer_size != 0)
        return *info;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return fail(CaptureError::os(kWaitTimeout, "no new picture in time"));
      // The poll on the X socket wakes early when an event arrives. With 10 ms left the wait is
      // min(10, 4) = 4 ms; with 2.3 ms left it rounds up to 3 ms.
      pollfd fd{ConnectionNumber(connection_.display()), POLLIN, 0};
      // The pointer moves without events: look again at least every 4 ms.
      const auto wait = std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 4);
      ::poll(&fd, 1, static_cast<int>(wait));
    }
  }

  Result<void, CaptureError> copy_to_staging() override {
    // The flag is cleared before the grab, so a failed grab is not reported again until new damage
    // arrives. The pixels are read from the server now, not as they were when the damage was seen.
    picture_pending_ = false;
    return staging_->grab(connection_, monitor_.x, monitor_.y, kAccessLost);
  }

  // Drops the pending picture unread; the next present time then needs new damage.
  void release_resource() override { picture_pending_ = false; }

  Result<PointerShapeInfo, CaptureError> pointer_shape(std::span<std::uint8_t> buffer) override {
    // Fails when no cursor image is held for this frame or the buffer is smaller than width *
    // height * 4 bytes; a 32x32 pointer needs 4096.
    if (!cursor_ || buffer.size() < shape_size())
      return fail(CaptureError::os(x11::kXFailure, "the pointer image is gone"));
    // XFixes gives one ARGB value per pixel, so the shape is always returned as a colour pointer
    // with 4 bytes per column.
    x11::argb_to_bgra(cursor_->pixels, std::size_t{cursor_->width} * cursor_->height, buffer.data());
    return PointerShapeInfo{.type = kColor, .width = cursor_->width, .height = cursor_->height,
                            .pitch = std::uint32_t{cursor_->width} * 4, .hotspot_x = cursor_->xhot,
                            .hotspot_y = cursor_->yhot};
  }

  Result<void, CaptureError> release_frame() override {
    // Both the flag and the cursor image go, so pointer_shape fails until a later frame fetches a
    // new image.
    shape_pending_ = false;
    forget_cursor();
    return {};
  }

  Result<Mapped, CaptureError> map_staging() override {
    if (!staging_) return fail(CaptureError::os(x11::kXFailure, "no picture to read"));
    return Mapped{staging_->data(), staging_->row_pitch()};
  }

  // The picture's memory stays readable, so there is nothing to undo.
  void unmap_staging() override {}

 private:
  Result<media::DisplayOutput, CaptureError> current_monitor() {
    auto monitors = x11::randr_monitors(connection_);
    if (!monitors) return fail(std::move(monitors.error()));
    // output_ indexes the RandR monitor list, which can shrink after open_port checked it.
    if (output_ >= monitors->size())
      return fail(CaptureError::os(kNotFound, fmt::format("there is no monitor {} any more", output_)));
    const auto& monitor = (*monitors)[output_];
    // A monitor listed with no size is treated as detached.
    if (monitor.width == 0 || monitor.height == 0) return fail(CaptureError::not_attached(monitor.name));
    return monitor;
  }

  // Takes every queued event: damage inside the monitor means a new picture,
  // a cursor notice a new pointer image.
  Result<void, CaptureError> read_events() {
    if (connection_.broken()) return fail(CaptureError::os(kAccessLost, "the X server is gone"));
    Display* display = connection_.display();
    // XPending counts the events already queued plus those readable from the socket, so the loop
    // never blocks.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == damage_event_ + XDamageNotify) {
        damaged_ = true;
      } else if (event.type == fixes_event_ + XFixesCursorNotify) {
        shape_pending_ = true;
      } else {
        const auto extensions = x11::lock_extensions();
        // Any other event, such as a RandR screen change, goes to XRRUpdateConfiguration so Xlib's
        // screen size follows the server.
        XRRUpdateConfiguration(&event);
      }
    }
    if (damaged_ && damage_ != 0) {
      x11::ErrorTrap trap(connection_);
      // The accumulated damage is moved into a fresh region and cleared on the server, so the
      // NonEmpty event can fire again. Only rectangles over this monitor mark a new picture;
      // damage on other monitors is dropped.
      XserverRegion parts = XFixesCreateRegion(display, nullptr, 0);
      XDamageSubtract(display, damage_, 0, parts);
      int count = 0;
      XRectangle* rects = XFixesFetchRegion(display, parts, &count);
      for (int i = 0; rects && i < count; ++i) picture_pending_ = picture_pending_ || intersects(rects[i], monitor_);
      if (rects) XFree(rects);
      XFixesDestroyRegion(display, parts);
      damaged_ = false;
      // X errors from these requests fail the wait as access lost.
      if (auto checked = trap.check("XDamageSubtract", kAccessLost); !checked) return checked;
    }
    return {};
  }

  Result<FrameInfo, CaptureError> pending_frame() {
    FrameInfo info;
    // The tick advances on every call, so each reported time is larger than any before it.
    ++tick_;
    if (picture_pending_) {
      info.last_present_time = tick_;
      info.has_resource = true;
    }
    if (shape_pending_) {
      // A new image replaces the held one. When none can be fetched, the shape change is dropped
      // rather than retried.
      forget_cursor();
      cursor_ = XFixesGetCursorImage(connection_.display());
      if (cursor_) info.pointer_shape_buffer_size = static_cast<std::uint32_t>(shape_size());
      else shape_pending_ = false;
    }
    const auto at = x11::query_pointer(connection_);
    const bool inside = at && at->x >= monitor_.x && at->y >= monitor_.y &&
                        std::int64_t{at->x} < std::int64_t{monitor_.x} + monitor_.width &&
                        std::int64_t{at->y} < std::int64_t{monitor_.y} + monitor_.height;
    const std::int32_t x = at ? at->x : 0;
    const std::int32_t y = at ? at->y : 0;
    // Coordinates are relative to the monitor's corner: the pointer at (2000, 50) over a monitor
    // at (1920, 0) gives (80, 50). A pointer outside the monitor, or one whose query failed, reads
    // as hidden.
    const Pointer now{inside, x - monitor_.x, y - monitor_.y};
    // Only a change from the last report sets a mouse time.
    if (last_pointer_ != now) {
      last_pointer_ = now;
      info.last_mouse_update_time = tick_;
      info.pointer_visible = now.visible;
      info.pointer_x = now.x;
      info.pointer_y = now.y;
    }
    return info;
  }

  std::size_t shape_size() const { return cursor_ ? std::size_t{cursor_->width} * cursor_->height * 4 : 0; }

  void forget_cursor() {
    if (cursor_) XFree(cursor_);
    cursor_ = nullptr;
  }

  struct Pointer {
    bool visible;
    std::int32_t x;
    std::int32_t y;
    friend bool operator==(const Pointer&, const Pointer&) = default;
  };

  x11::Connection connection_;
  std::uint32_t output_;
  int damage_event_;
  int fixes_event_;
  // Zero means no Damage object is held.
  Damage damage_ = 0;
  media::DisplayOutput monitor_;
  std::optional<x11::Picture> staging_;
  XFixesCursorImage* cursor_ = nullptr;  // the image of the acquired frame
  bool damaged_ = false;
  bool picture_pending_ = false;
  bool shape_pending_ = false;
  std::optional<Pointer> last_pointer_;
  std::int64_t tick_ = 0;  // stands for the system's frame times
};

}  // namespace

Result<std::unique_ptr<DuplicationPort>, CaptureError> open_port(const media::DisplayOutput& monitor) {
  // Any adapter index other than 0 is reported as not found.
  if (monitor.adapter != 0) return fail(CaptureError::os(kNotFound, fmt::format("there is no adapter {}", monitor.adapter)));
  auto connection = x11::Connection::open();
  if (!connection) return fail(std::move(connection.error()));
  Display* display = connection->display();
  int damage_event = 0;
  int damage_error = 0;
  int fixes_event = 0;
  int fixes_error = 0;
  bool damage = false;
  bool fixes = false;
  {
    // Released before any return: the connection's close takes it too.
    const auto extensions = x11::lock_extensions();
    damage = XDamageQueryExtension(display, &damage_event, &damage_error);
    // XFixes is only queried when Damage is present, so a missing Damage extension is the error
    // reported first.
    fixes = damage && XFixesQueryExtension(display, &fixes_event, &fixes_error);
    if (fixes) {
      int major = 0;
      int minor = 0;
      // The versions are asked for and then discarded, because both extensions expect this
      // exchange before their other requests.
      XDamageQueryVersion(display, &major, &minor);
      major = 0;
      minor = 0;
      XFixesQueryVersion(display, &major, &minor);
    }
  }
  if (!damage) return fail(CaptureError::os(x11::kXFailure, "the X server has no Damage extension"));
  if (!fixes) return fail(CaptureError::os(x11::kXFailure, "the X server has no XFixes extension"));
  auto monitors = x11::randr_monitors(*connection);
  if (!monitors) return fail(std::move(monitors.error()));
  // The monitor index is checked once here; current_monitor checks it again on every use because
  // the list can change.
  if (monitor.output >= monitors->size())
    return fail(CaptureError::os(kNotFound, fmt::format("there is no monitor {}", monitor.output)));
  return std::make_unique<XDuplicationPort>(std::move(*connection), monitor.output, damage_event, fixes_event);
}

}  // namespace zelk::capture::dxgi
