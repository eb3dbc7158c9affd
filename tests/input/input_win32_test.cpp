// Remote input on Windows (run under Wine): SendInput of a click reaches a
// window, the low-level hooks see the owner's input and not the injected one,
// and the clipboard takes a text and gives it back without an echo.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "input/clipboard.hpp"
#include "input/injector.hpp"
#include "input/owner.hpp"
#include "input/thread.hpp"
#include "support/limits.hpp"
#include "system/win32_support.hpp"

namespace zelk::input {
namespace {

using namespace std::chrono_literals;

// What reached the test window; written and read on the test's thread.
struct Seen {
  std::optional<POINT> down;
  std::optional<POINT> up;
  int key_downs = 0;
};
Seen seen;

LRESULT CALLBACK record_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  const POINT at{static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l))};
  if (message == WM_LBUTTONDOWN) seen.down = at;
  if (message == WM_LBUTTONUP) seen.up = at;
  if (message == WM_KEYDOWN) ++seen.key_downs;
  return ::DefWindowProcW(window, message, w, l);
}

// A top-most window at (100, 100), 200 x 200, that records clicks and keys.
class TestWindow {
 public:
  TestWindow() {
    seen = {};
    WNDCLASSW wc{};
    wc.lpfnWndProc = &record_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hbrBackground = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = L"ZelkInputTest";
    ::RegisterClassW(&wc);
    window_ = ::CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, 100, 100, 200, 200,
                                nullptr, nullptr, wc.hInstance, nullptr);
    if (window_) {
      ::SetForegroundWindow(window_);
      ::SetFocus(window_);
      pump_until([] { return false; }, 200ms);
    }
  }
  ~TestWindow() {
    if (window_) ::DestroyWindow(window_);
  }
  bool ok() const { return window_ != nullptr && ::GetSystemMetrics(SM_CXSCREEN) > 0; }

  template <class F>
  bool pump_until(F done, std::chrono::milliseconds limit = zelk::test::allowing(zelk::test::kHandOff)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      MSG msg;
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  HWND window_ = nullptr;
};

PixelRect screen() {
  return {0, 0, static_cast<std::uint32_t>(::GetSystemMetrics(SM_CXSCREEN)),
          static_cast<std::uint32_t>(::GetSystemMetrics(SM_CYSCREEN))};
}

// The move event whose pixel is (x, y) on the screen.
host::MouseMove move_to(int x, int y) {
  const auto s = screen();
  const auto coordinate = [](int pixel, std::uint32_t length) {
    return static_cast<std::uint16_t>((static_cast<std::int64_t>(pixel) * 65535 + (length - 1) / 2) / (length - 1));
  };
  return {coordinate(x, s.width), coordinate(y, s.height), 0};
}

TEST(InputWindows, AnInjectedClickReachesTheWindowUnderTheViewersPointer) {
  TestWindow window;
  if (!window.ok()) GTEST_SKIP() << "no display: windows cannot be shown (run with DISPLAY set to an Xvfb)";
  // Wine's pointer only follows SetCursorPos (not an injected absolute move)
  // until the click is through: put it there first.
  ::SetCursorPos(150, 160);
  auto shared = std::make_shared<host::InputShared>();
  shared->set_monitors({screen()}, screen());
  shared->set_input_allowed(true);
  host::InputPorts ports;
  ports.last_owner_input = [] { return std::uint64_t{0}; };
  host::InputThreadState state(shared, std::move(ports));
  host::InputHandler handler(state);
  const auto move = move_to(150, 160);
  EXPECT_EQ(move_pixel(move, screen()), (Point{150, 160}));
  handler.handle(move);
  handler.handle(host::MouseButton{host::PointerButton::Left, true});
  handler.handle(host::MouseButton{host::PointerButton::Left, false});
  ASSERT_TRUE(window.pump_until([] { return seen.up.has_value(); }));
  ASSERT_TRUE(seen.down.has_value());
  EXPECT_EQ(seen.down->x, 50);
  EXPECT_EQ(seen.down->y, 60);
}

TEST(InputWindows, TheHooksSeeTheOwnersInputAndNotTheInjectedOne) {
  TestWindow window;
  if (!window.ok()) GTEST_SKIP() << "no display: the hooks see no input (run with DISPLAY set to an Xvfb)";
  owner::start_owner_watch();
  // The hooks are in place once the owner's own move is seen.
  owner::last_owner_input_ms.store(0);
  int x = 120;
  ASSERT_TRUE(window.pump_until([&] {
    ::SetCursorPos(x++ % 200 + 110, 150);
    return owner::last_owner_input_ms.load() != 0;
  })) << "SetCursorPos, the owner's move, reaches the hook";

  // Let the owner's moves still on their way through first.
  window.pump_until([] { return false; }, 500ms);
  owner::last_owner_input_ms.store(0);
  const int keys_before = seen.key_downs;
  // The host's own input (with the marker) and another program's (without).
  ASSERT_TRUE(inject_input(host::Key{"KeyA", true}, {screen(), screen()}).has_value());
  ASSERT_TRUE(inject_input(host::Key{"KeyA", false}, {screen(), screen()}).has_value());
  INPUT other[2]{};
  other[0].type = other[1].type = INPUT_KEYBOARD;
  other[0].ki.wVk = other[1].ki.wVk = 'B';
  other[1].ki.dwFlags = KEYEVENTF_KEYUP;
  ASSERT_EQ(::SendInput(2, other, sizeof(INPUT)), 2u);
  // A key reaches the window only after the hooks have seen it.
  ASSERT_TRUE(window.pump_until([&] { return seen.key_downs >= keys_before + 2; }));
  EXPECT_EQ(owner::last_owner_input_ms.load(), 0u);
}

TEST(InputWindows, TheClipboardTakesATextAndGivesItBackWithoutAnEcho) {
  clipboard::ClipboardShared record;
  std::lock_guard lock(record.mutex);
  record.last_sequence = clipboard::sequence_number();
  const std::string text = "h\xC3\xA9llo \xF0\x9F\x98\x80";
  ASSERT_TRUE(clipboard::set_clipboard_text(record, text).has_value());
  EXPECT_EQ(record.last_text, std::optional<std::string>(text));
  EXPECT_EQ(record.last_sequence, clipboard::sequence_number());
  {
    auto open = clipboard::open_clipboard_retrying();
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->read_text(), std::optional<std::string>(text));
  }
  EXPECT_FALSE(clipboard::poll_clipboard_text(record).has_value()) << "no echo of the viewer's own text";
}

TEST(InputWindows, AClipboardHeldThroughoutGivesTheHeldErrorAndLeavesTheRecord) {
  if (system::win32::running_under_wine()) GTEST_SKIP() << "Wine lets a second thread open a clipboard that is open";
  clipboard::ClipboardShared record;
  std::lock_guard lock(record.mutex);
  record.last_text = "before";
  record.last_sequence = 7;
  std::atomic<int> phase{0};
  std::thread holder([&] {
    ::OpenClipboard(nullptr);
    phase = 1;
    while (phase != 2) std::this_thread::sleep_for(1ms);
    ::CloseClipboard();
  });
  while (phase != 1) std::this_thread::sleep_for(1ms);
  auto held = clipboard::set_clipboard_text(record, "other");
  phase = 2;
  holder.join();
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().text().rfind("the clipboard is held by another program: ", 0), 0u) << held.error().text();
  EXPECT_EQ(record.last_text, std::optional<std::string>("before"));
  EXPECT_EQ(record.last_sequence, 7u);
}

}  // namespace
}  // namespace zelk::input
