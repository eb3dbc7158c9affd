// The ghost pointer on Windows (run under Wine on a display): the window
// thread's arrow is a top-most, click-through, never-activated layered window
// that stands with its tip on the viewer's pointer and hides again.
#include <windows.h>

#include <chrono>
#include <initializer_list>
#include <thread>

#include <gtest/gtest.h>

#include "input/ghost.hpp"
#include "support/eventually.hpp"

namespace zelk::input::ghost {
namespace {

using namespace std::chrono_literals;

using test::eventually;

TEST(GhostWindows, TheArrowStandsOnThePointerLetsClicksThroughAndHides) {
  // Without a display Wine creates no window at all.
  const HWND probe = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                       ::GetModuleHandleW(nullptr), nullptr);
  if (probe == nullptr || ::GetSystemMetrics(SM_CXSCREEN) == 0)
    GTEST_SKIP() << "no display: windows cannot be shown (run with DISPLAY set to an Xvfb)";
  ::DestroyWindow(probe);
  start_ghost_thread();
  const HWND window = ::FindWindowW(L"ZelkRemoteGhost", nullptr);
  ASSERT_NE(window, nullptr) << "the window thread set its window up before the start returned";
  EXPECT_FALSE(::IsWindowVisible(window)) << "hidden until the viewer moves";
  const LONG_PTR style = ::GetWindowLongPtrW(window, GWL_EXSTYLE);
  for (const LONG_PTR bit : std::initializer_list<LONG_PTR>{WS_EX_LAYERED, WS_EX_TRANSPARENT, WS_EX_NOACTIVATE,
                                                            WS_EX_TOPMOST, WS_EX_TOOLWINDOW}) {
    EXPECT_EQ(style & bit, bit) << std::hex << "extended style 0x" << style << " lacks 0x" << bit;
  }

  for (const auto& [x, y] : {std::pair{300, 200}, std::pair{10, 700}}) {
    move_ghost({true, x, y});
    RECT r{};
    EXPECT_TRUE(eventually([&] {
      return ::IsWindowVisible(window) && ::GetWindowRect(window, &r) && r.left == x - kTipOffset &&
             r.top == y - kTipOffset;
    })) << "at (" << r.left << ", " << r.top << ") for the tip on (" << x << ", " << y << ")";
  }
  EXPECT_NE(::GetForegroundWindow(), window) << "the arrow never takes the focus";

  move_ghost({false, 0, 0});
  EXPECT_TRUE(eventually([&] { return !::IsWindowVisible(window); }));
}

}  // namespace
}  // namespace zelk::input::ghost
