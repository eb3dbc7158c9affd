// The Linux side of the screen grabs: the root window read into an XShm
// picture, the pointer from XQueryPointer and XFixes (the cursor serial names
// the image).
#include "capture/gdi.hpp"

#include <optional>

#include "capture/x11_linux.hpp"

// Last: Xlib's macros (None, Status, Bool) would clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace zelk::capture::gdi {
namespace {

class XScreenPort final : public ScreenPort {
 public:
  Result<void, CaptureError> create_dib(std::uint32_t width, std::uint32_t height) override {
    // A new connection too: after a failure the old one may be broken.
    auto connection = x11::Connection::open();
    if (!connection) return fail(std::move(connection.error()));
    auto picture = x11::Picture::create(*connection, width, height);
    if (!picture) return fail(std::move(picture.error()));
    int event_base = 0;
    int error_base = 0;
    fixes_ = XFixesQueryExtension(connection->display(), &event_base, &error_base);
    picture_.reset();
    picture_.emplace(std::move(*picture));
    connection_.emplace(std::move(*connection));
    return {};
  }

  Result<void, CaptureError> grab(std::int32_t x, std::int32_t y, std::uint32_t, std::uint32_t) override {
    if (!picture_) return fail(CaptureError::os(x11::kXFailure, "no picture to grab into"));
    return picture_->grab(*connection_, x, y);
  }

  std::span<const std::uint8_t> bits() const override {
    if (!picture_) return {};
    return {picture_->data(), picture_->row_pitch() * picture_->height()};
  }

  std::optional<CursorInfo> cursor_info() override {
    if (!connection_ || connection_->broken()) return std::nullopt;
    const auto at = x11::query_pointer(*connection_);
    if (!at) return std::nullopt;
    CursorInfo info{.showing = true, .handle = 0, .x = at->x, .y = at->y};
    if (fixes_) {
      // The image comes with its serial; it is kept for `icon_bits`.
      if (auto* image = XFixesGetCursorImage(connection_->display())) {
        info.handle = image->cursor_serial;
        if (image->cursor_serial != image_serial_) {
          image_serial_ = image->cursor_serial;
          icon_ = to_icon(*image);
        }
        XFree(image);
      }
    }
    return info;
  }

  std::optional<IconBits> icon_bits(std::uintptr_t handle) override {
    if (!icon_ || handle != image_serial_) return std::nullopt;
    return icon_;
  }

 private:
  // A colour image with its own alpha, and an AND mask that marks the fully
  // transparent pixels.
  static IconBits to_icon(const XFixesCursorImage& image) {
    IconBits icon{.mask = {}, .colour = Bitmap{}, .hotspot_x = image.xhot, .hotspot_y = image.yhot};
    const std::uint32_t width = image.width;
    const std::uint32_t height = image.height;
    const std::uint32_t stride = (width + 31) / 32 * 4;
    icon.mask = {std::vector<std::uint8_t>(std::size_t{stride} * height), width, height};
    icon.colour->bytes.resize(std::size_t{width} * height * 4);
    icon.colour->width = width;
    icon.colour->lines = height;
    x11::argb_to_bgra(image.pixels, std::size_t{width} * height, icon.colour->bytes.data());
    for (std::uint32_t r = 0; r < height; ++r) {
      for (std::uint32_t c = 0; c < width; ++c) {
        if (icon.colour->bytes[(std::size_t{r} * width + c) * 4 + 3] == 0)
          icon.mask.bytes[std::size_t{r} * stride + c / 8] |= std::uint8_t(0x80 >> (c % 8));
      }
    }
    return icon;
  }

  std::optional<x11::Connection> connection_;
  std::optional<x11::Picture> picture_;
  bool fixes_ = false;
  unsigned long image_serial_ = 0;
  std::optional<IconBits> icon_;
};

}  // namespace

std::unique_ptr<ScreenPort> open_screen_port() { return std::make_unique<XScreenPort>(); }

}  // namespace zelk::capture::gdi
