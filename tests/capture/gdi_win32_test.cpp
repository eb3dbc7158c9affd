// The screen grabs on Windows: a window the test paints is found in the
// captured picture by its colour. Under Wine duplication is not implemented,
// so the choice falls back to the grabs, as on Windows 7.
#include <windows.h>

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "capture/capturer.hpp"
#include "capture/gdi.hpp"
#include "capture/monitors.hpp"
#include "support/limits.hpp"
#include "system/win32_support.hpp"

namespace zelk::capture {
namespace {

using namespace std::chrono_literals;

constexpr COLORREF kColour = RGB(0xE0, 0x30, 0x10);

// A borderless top-most window filled with one colour; lives on the test's
// thread, whose messages `pump` handles.
class PaintedWindow {
 public:
  PaintedWindow(int x, int y, int width, int height) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hbrBackground = ::CreateSolidBrush(kColour);
    wc.lpszClassName = L"ZelkCaptureTest";
    ::RegisterClassW(&wc);
    window_ = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, x, y,
                                width, height, nullptr, nullptr, wc.hInstance, nullptr);
    if (window_) {
      ::UpdateWindow(window_);
      pump();
    }
  }
  ~PaintedWindow() {
    if (window_) ::DestroyWindow(window_);
  }
  bool ok() const { return window_ != nullptr; }
  void pump() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
  }

 private:
  HWND window_ = nullptr;
};

std::uint32_t pixel(const media::CapturedFrame& frame, std::uint32_t x, std::uint32_t y) {
  const auto* p = frame.pixels().data() + (std::size_t{y} * frame.width() + x) * 4;
  return RGB(p[2], p[1], p[0]);
}

TEST(CaptureGdiWindows, APaintedWindowIsFoundInTheGrabbedPicture) {
  auto list = list_monitors();
  if (!list || ::GetSystemMetrics(SM_CXSCREEN) == 0) GTEST_SKIP() << "no screen to capture";
  const auto monitor = list->monitors.front();
  PaintedWindow window(monitor.x + 40, monitor.y + 30, 120, 80);
  if (!window.ok()) GTEST_SKIP() << "no window can be shown";

  auto capturer = open_capturer(monitor, std::chrono::steady_clock::now());
  ASSERT_TRUE(capturer) << capturer.error().text();
  // Wine has no desktop duplication: the choice falls back to the grabs.
  if (system::win32::running_under_wine()) {
    EXPECT_NE(dynamic_cast<gdi::GdiCapturer*>(capturer->get()), nullptr);
  }
  EXPECT_EQ((*capturer)->width(), monitor.width);
  std::optional<media::CapturedFrame> found;
  const auto until = std::chrono::steady_clock::now() + test::allowing(test::kHandOff);
  while (!found && std::chrono::steady_clock::now() < until) {
    window.pump();
    auto frame = (*capturer)->next_frame(16ms);
    ASSERT_TRUE(frame) << frame.error().text();
    if (*frame && pixel(**frame, 100, 70) == kColour) found = std::move(**frame);
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(pixel(*found, 41, 31), kColour);
  EXPECT_EQ(pixel(*found, 159, 109), kColour);
  EXPECT_NE(pixel(*found, 161, 111), kColour);

  // A still picture brings no new frame.
  int frames = 0;
  for (int i = 0; i < 30; ++i) {
    auto frame = (*capturer)->next_frame(16ms);
    ASSERT_TRUE(frame);
    frames += *frame ? 1 : 0;
  }
  EXPECT_LE(frames, 1);
}

}  // namespace
}  // namespace zelk::capture
