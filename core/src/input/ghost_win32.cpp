// The Windows side of the ghost pointer: a layered, click-through, topmost
// tool window that never activates, asked to stay out of screen capture, with
// the arrow put on it once by UpdateLayeredWindow; moved by thread messages.
#include <cmath>
#include <cstring>

#include "input/ghost.hpp"
#include "input/os_error_win32.hpp"
#include "logging/log.hpp"
#include "system/win32_support.hpp"

namespace zelk::input::ghost {
namespace {

constexpr std::string_view kTarget = "zelk_remote_core::input::ghost";
constexpr UINT kStateChanged = WM_APP + 1;
constexpr DWORD kExcludeFromCapture = 0x11;  // WDA_EXCLUDEFROMCAPTURE, Windows 10 2004 and later

LRESULT CALLBACK ghost_window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  return ::DefWindowProcW(window, message, w, l);
}

void not_shown(std::uint32_t hr) {
  log::warn(kTarget, "the controller's pointer is not shown", {log::display("error", win32::error_text(hr))});
}

// GetDpiForWindow exists from Windows 10 1607 on; before that the screen's DPI serves.
UINT window_dpi(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto get_dpi = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (get_dpi) return get_dpi(window);
  HDC screen = ::GetDC(nullptr);
  const int dpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSX) : 96;
  if (screen) ::ReleaseDC(nullptr, screen);
  return static_cast<UINT>(dpi);
}

// SetWindowDisplayAffinity with a value Windows 7 does not know fails there;
// the call itself exists since Windows 7.
bool exclude_from_capture(HWND window) { return ::SetWindowDisplayAffinity(window, kExcludeFromCapture) != 0; }

bool put_arrow(HWND window, const ArrowBitmap& arrow) {
  HDC screen = ::GetDC(nullptr);
  HDC memory = screen ? ::CreateCompatibleDC(screen) : nullptr;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = arrow.width;
  info.bmiHeader.biHeight = -arrow.height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = memory ? ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
  bool ok = false;
  if (bitmap && bits) {
    std::memcpy(bits, arrow.pixels.data(), arrow.pixels.size() * sizeof(std::uint32_t));
    HGDIOBJ old = ::SelectObject(memory, bitmap);
    SIZE size{arrow.width, arrow.height};
    POINT source{0, 0};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    ok = ::UpdateLayeredWindow(window, screen, nullptr, &size, memory, &source, 0, &blend, ULW_ALPHA) != 0;
    if (!ok) not_shown(win32::last_hresult());
    ::SelectObject(memory, old);
  } else {
    not_shown(win32::last_hresult());
  }
  if (bitmap) ::DeleteObject(bitmap);
  if (memory) ::DeleteDC(memory);
  if (screen) ::ReleaseDC(nullptr, screen);
  return ok;
}

}  // namespace

namespace detail {

void wake_ghost(std::uint32_t thread_id) { ::PostThreadMessageW(thread_id, kStateChanged, 0, 0); }

void run_ghost_window(const std::function<void(std::optional<std::uint32_t>)>& report) {
  MSG msg;
  // The thread needs its queue before its id is handed out.
  ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  if (!module) {
    not_shown(win32::last_hresult());
    report(std::nullopt);
    return;
  }
  WNDCLASSEXW klass{};
  klass.cbSize = sizeof klass;
  klass.lpfnWndProc = &ghost_window_proc;
  klass.hInstance = module;
  klass.lpszClassName = L"ZelkRemoteGhost";
  ::RegisterClassExW(&klass);
  HWND window = ::CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, L"ZelkRemoteGhost", L"",
                                  WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, module, nullptr);
  if (!window) {
    not_shown(win32::last_hresult());
    report(std::nullopt);
    return;
  }
  if (!exclude_from_capture(window)) {
    log::info(kTarget, "the controller's pointer may show in the picture",
              {log::display("error", win32::last_error_text())});
  }
  // Layered and click-through only after the affinity request.
  ::SetWindowLongPtrW(window, GWL_EXSTYLE,
                      WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST);
  const ArrowBitmap arrow = render_arrow(window_dpi(window));
  if (arrow.pixels.empty() || !put_arrow(window, arrow)) {
    ::DestroyWindow(window);
    report(std::nullopt);
    return;
  }
  report(::GetCurrentThreadId());
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd == nullptr && msg.message == kStateChanged) {
      const GhostState state = current_state();
      if (state.visible) {
        ::SetWindowPos(window, HWND_TOPMOST, state.x - kTipOffset, state.y - kTipOffset, 0, 0,
                       SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
      } else {
        ::ShowWindow(window, SW_HIDE);
      }
      continue;
    }
    ::DispatchMessageW(&msg);
  }
}

}  // namespace detail
}  // namespace zelk::input::ghost
