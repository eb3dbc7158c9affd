// The Windows side of the screen grabs: BitBlt from the screen into a DIB
// section, the pointer through GetCursorInfo and GetIconInfo.
#include "capture/gdi.hpp"

#include <algorithm>
#include <limits>

#include "capture/os_error_win32.hpp"

namespace zelk::capture::gdi {
namespace {

// Clamps an unsigned size to the largest int so it fits GDI's int parameters: 1920 stays 1920, and
// 3000000000 becomes 2147483647.
int limited(std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, 2'147'483'647u)); }

// The screen context, a memory context and the DIB section selected into it.
struct Dib {
  HDC screen = nullptr;
  HDC memory = nullptr;
  HBITMAP bitmap = nullptr;
  // The object that SelectObject displaced from `memory`. It is put back before the bitmap is
  // deleted, so the bitmap is no longer selected when it goes.
  HGDIOBJ previous = nullptr;
  void* bits = nullptr;

  // Undoes the setup in reverse order and handles a partly built set. Resetting to {} makes a
  // second call do nothing, so the destructor can always call it.
  void release() {
    if (memory && previous) ::SelectObject(memory, previous);
    if (bitmap) ::DeleteObject(bitmap);
    if (memory) ::DeleteDC(memory);
    if (screen) ::ReleaseDC(nullptr, screen);
    *this = {};
  }
};

// The bitmap's lines top-down at `bits_per_pixel`, or nothing.
std::optional<Bitmap> read_dib(HDC context, HBITMAP bitmap, WORD bits_per_pixel) {
  BITMAPINFO query{};
  query.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  // With no buffer, GetDIBits only fills in the header, which gives the bitmap's size and
  // orientation.
  if (!::GetDIBits(context, bitmap, 0, 0, nullptr, &query, DIB_RGB_COLORS)) return std::nullopt;
  const LONG width = query.bmiHeader.biWidth;
  const LONG lines = query.bmiHeader.biHeight < 0 ? -query.bmiHeader.biHeight : query.bmiHeader.biHeight;
  if (width <= 0 || lines <= 0) return std::nullopt;
  // Rounds each row up to a whole 32-bit unit: a 20-pixel mask at 1 bit takes (20+31)/32*4 = 4
  // bytes, and at 32 bits it takes 80.
  const std::size_t stride = (std::size_t{bits_per_pixel} * width + 31) / 32 * 4;
  Bitmap out{std::vector<std::uint8_t>(stride * lines), static_cast<std::uint32_t>(width),
             static_cast<std::uint32_t>(lines)};
  // Room for the colour table a 1-bit read writes after the header.
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD colours[256];
  } info{};
  info.header = query.bmiHeader;
  // A negative height asks for the rows top-down, whatever the bitmap's own orientation.
  info.header.biHeight = -lines;
  info.header.biPlanes = 1;
  info.header.biBitCount = bits_per_pixel;
  info.header.biCompression = BI_RGB;
  info.header.biSizeImage = 0;
  info.header.biXPelsPerMeter = 0;
  info.header.biYPelsPerMeter = 0;
  info.header.biClrUsed = 0;
  info.header.biClrImportant = 0;
  if (::GetDIBits(context, bitmap, 0, static_cast<UINT>(lines), out.bytes.data(),
                  reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS) == 0)
    return std::nullopt;
  return out;
}

class GdiScreenPort final : public ScreenPort {
 public:
  ~GdiScreenPort() override { dib_.release(); }

  // Builds the whole new set in a local first and releases the old one only after it succeeds, so
  // a failure leaves the previous DIB and size in place.
  Result<void, CaptureError> create_dib(std::uint32_t width, std::uint32_t height) override {
    Dib dib;
    dib.screen = ::GetDC(nullptr);
    if (!dib.screen) return fail(win32::last_error());
    dib.memory = ::CreateCompatibleDC(dib.screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);  // 40
    info.bmiHeader.biWidth = limited(width);
    info.bmiHeader.biHeight = -limited(height);  // rows top to bottom
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    dib.bitmap = ::CreateDIBSection(dib.screen, &info, DIB_RGB_COLORS, &dib.bits, nullptr, 0);
    // The memory context is checked only here, but release copes with any part that is missing.
    if (!dib.bitmap || !dib.memory) {
      auto error = win32::last_error();
      dib.release();
      return fail(std::move(error));
    }
    // While the section is selected, a BitBlt into `memory` lands directly in `bits`.
    dib.previous = ::SelectObject(dib.memory, dib.bitmap);
    dib_.release();
    dib_ = dib;
    width_ = width;
    height_ = height;
    return {};
  }

  Result<void, CaptureError> grab(std::int32_t x, std::int32_t y, std::uint32_t width,
                                  std::uint32_t height) override {
    // Copies from the screen at (x, y) into the DIB's top-left corner. CAPTUREBLT includes layered
    // windows, and GdiFlush makes sure the pixels are written before bits() is read.
    if (!::BitBlt(dib_.memory, 0, 0, limited(width), limited(height), dib_.screen, x, y, SRCCOPY | CAPTUREBLT))
      return fail(win32::last_error());
    ::GdiFlush();
    return {};
  }

  std::span<const std::uint8_t> bits() const override {
    if (!dib_.bits) return {};
    // Rows are 32-bit pixels with no padding, so 1920x1080 gives 1920*1080*4 = 8294400 bytes.
    return {static_cast<const std::uint8_t*>(dib_.bits), std::size_t{width_} * height_ * 4};
  }

  std::optional<CursorInfo> cursor_info() override {
    CURSORINFO info{};
    info.cbSize = sizeof info;  // 24
    if (!::GetCursorInfo(&info)) return std::nullopt;
    // The handle travels as an integer and is turned back into an HICON by icon_bits.
    return CursorInfo{.showing = (info.flags & CURSOR_SHOWING) != 0,
                      .handle = reinterpret_cast<std::uintptr_t>(info.hCursor),
                      .x = info.ptScreenPos.x,
                      .y = info.ptScreenPos.y};
  }

  std::optional<IconBits> icon_bits(std::uintptr_t handle) override {
    ICONINFO icon{};
    if (!::GetIconInfo(reinterpret_cast<HICON>(handle), &icon)) return std::nullopt;
    std::optional<IconBits> out;
    // The mask is read at 1 bit per pixel. The colour bitmap, when there is one, is read at 32
    // bits. If that read fails, the whole result is dropped, not just the colour.
    if (auto mask = read_dib(dib_.screen, icon.hbmMask, 1)) {
      out = IconBits{.mask = std::move(*mask), .colour = std::nullopt, .hotspot_x = icon.xHotspot,
                     .hotspot_y = icon.yHotspot};
      if (icon.hbmColor) {
        auto colour = read_dib(dib_.screen, icon.hbmColor, 32);
        if (colour) out->colour = std::move(*colour);
        else out.reset();
      }
    }
    // GetIconInfo hands over both bitmaps, so they are deleted on every path after it succeeds.
    if (icon.hbmMask) ::DeleteObject(icon.hbmMask);
    if (icon.hbmColor) ::DeleteObject(icon.hbmColor);
    return out;
  }

 private:
  Dib dib_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace

std::unique_ptr<ScreenPort> open_screen_port() { return std::make_unique<GdiScreenPort>(); }

}  // namespace zelk::capture::gdi
