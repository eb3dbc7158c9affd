// The built zelk-remote.exe as a window program: its errors and the set-up
// roles' lines still reach the handles it was started with, and on a display
// (Xvfb under Wine) the main window and the board for an incoming request
// come up as a person sees them, with an agent stand-in on the pipe. The
// screenshots are saved in the build folder's "screenshots".
#include "system/win32_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_stand_in.hpp"
#include "support/built_exe_win32.hpp"
#include "support/files.hpp"
#include "support/png.hpp"
#include "system/scoped_env.hpp"
#include "system/utf.hpp"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The message the tray icon sends its window (the toolkit's own), and what a
// left click on it says.
constexpr UINT kTrayMessage = WM_APP + 1;

std::string narrow(const std::wstring& text) {
  return system::utf::to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

TEST(Win32Desktop, TheExecutableIsAWindowProgram) {
  const std::string image = test::read_file(test::built_exe());
  ASSERT_GT(image.size(), 0x40u);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  ASSERT_LT(static_cast<std::size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64), image.size());
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

// A window program has no console of its own: an error that ends a role
// goes to the standard error it was handed, not to a box nobody reads.
TEST(Win32Desktop, AnErrorReachesTheHandlesTheProgramWasStartedWith) {
  test::TempDir tmp;
  const fs::path blocked = tmp / "not-a-folder";
  test::write_file(blocked, "a file where the data folder would go");
  zelk::testing::ScopedEnv env;
  env.set("ZELK_DATA_DIR", narrow(blocked.wstring()));
  const fs::path output = tmp / "desktop.out";
  auto child = test::start_built_exe({}, output);
  ASSERT_TRUE(child);
  ASSERT_EQ(::WaitForSingleObject(child->process.get(), 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  ::GetExitCodeProcess(child->process.get(), &code);
  EXPECT_NE(code, 0u);
  const std::string text = test::read_file(output);
  EXPECT_NE(text.find(narrow(blocked.wstring())), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n")) << text;
}

// --- What a person sees ---

std::wstring text_of(HWND window) {
  wchar_t buffer[1024] = {};
  DWORD_PTR length = 0;
  if (!::SendMessageTimeoutW(window, WM_GETTEXT, std::size(buffer), reinterpret_cast<LPARAM>(buffer),
                             SMTO_ABORTIFHUNG, 2000, &length)) {
    return {};
  }
  return std::wstring(buffer, std::min<std::size_t>(length, std::size(buffer) - 1));
}

// The top-level window of process `id` titled `title`, shown or not.
HWND window_of(DWORD id, const std::wstring& title) {
  struct Search {
    DWORD id;
    const std::wstring* title;
    HWND found = nullptr;
  } search{id, &title};
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (owner != s->id || text_of(window) != *s->title) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The texts of the shown controls of a window, as one string a line each.
std::string shown_texts(HWND window) {
  std::wstring texts;
  ::EnumChildWindows(
      window,
      [](HWND child, LPARAM data) -> BOOL {
        if (::IsWindowVisible(child)) *reinterpret_cast<std::wstring*>(data) += text_of(child) + L"\n";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  return narrow(texts);
}

// Saves what the window shows on the screen as a PNG.
bool save_window(HWND window, const fs::path& path) {
  ::RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
  RECT rect{};
  if (!::GetWindowRect(window, &rect)) return false;
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return false;
  HDC screen = ::GetDC(nullptr);
  if (!screen) return false;
  HDC memory = ::CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool saved = false;
  if (bitmap && bits) {
    HGDIOBJ old = ::SelectObject(memory, bitmap);
    if (::BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY | CAPTUREBLT)) {
      ::GdiFlush();
      const std::size_t size = static_cast<std::size_t>(width) * height * 4;
      saved = test::write_png(path, width, height, std::span(static_cast<const std::uint8_t*>(bits), size));
    }
    ::SelectObject(memory, old);
  }
  if (bitmap) ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  return saved;
}

// Whether this process can show windows at all: under Wine that takes an X
// display.
bool can_show_windows() {
  HWND probe = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (!probe) return false;
  ::DestroyWindow(probe);
  return true;
}

// The built executable on the display, its data in a folder of its own and an
// agent stand-in on the pipe; ended with the test.
struct ShownDesktop {
  test::TempDir tmp;
  zelk::testing::ScopedEnv env;
  std::unique_ptr<test::AgentStandIn> agent;
  std::optional<test::StartedProcess> child;

  void start() {
    env.set("ZELK_DATA_DIR", narrow((tmp / "data").wstring()));
    auto started = test::AgentStandIn::start("123456789");
    ASSERT_TRUE(started) << started.error().text();
    agent = std::move(*started);
    child = test::start_built_exe({}, tmp / "desktop.out");
    ASSERT_TRUE(child);
  }

  ~ShownDesktop() {
    if (!child) return;
    ::TerminateProcess(child->process.get(), 0);
    ::WaitForSingleObject(child->process.get(), 30000);
  }
};

TEST(Win32Desktop, TheBuiltExecutableShowsTheMainWindowAndTheBoardForAnIncomingRequest) {
  if (!can_show_windows()) {
    GTEST_SKIP() << "no display to show windows on (scripts/wine-tests.sh runs this test with an Xvfb)";
  }
  ShownDesktop desktop;
  ASSERT_NO_FATAL_FAILURE(desktop.start());
  auto& agent = desktop.agent;
  auto& child = desktop.child;

  // At start only the tray icon shows; a click on it opens the main window.
  HWND main_window = nullptr;
  ASSERT_TRUE(test::eventually([&] { return (main_window = window_of(child->id, L"Zelk Remote")) != nullptr; },
                               test::allowing(test::kSessionStart)))
      << test::read_file(desktop.tmp / "desktop.out");
  ::PostMessageW(main_window, kTrayMessage, 0, WM_LBUTTONUP);
  std::string main_texts;
  EXPECT_TRUE(test::eventually(
      [&] {
        main_texts = shown_texts(main_window);
        return ::IsWindowVisible(main_window) && main_texts.find("123 456 789") != std::string::npos;
      },
      test::allowing(test::kSessionStart)))
      << main_texts;
  for (std::string_view text : {"Unattended access", "This PC", "Zelk Remote 0.2.10 · Windows 7 build"}) {
    EXPECT_NE(main_texts.find(text), std::string::npos) << text << " not shown in:\n" << main_texts;
  }
  EXPECT_TRUE(save_window(main_window, test::screenshot_dir() / L"desktop-win32-main.png"));

  agent->send_event(
      session::Event{session::Event::Incoming{"987654321", "first", {"apple", "river", "stone", "cloud"}}});
  HWND board = nullptr;
  std::string board_texts;
  EXPECT_TRUE(test::eventually(
      [&] {
        board = window_of(child->id, L"Incoming connection · Zelk Remote");
        if (!board || !::IsWindowVisible(board)) return false;
        board_texts = shown_texts(board);
        return board_texts.find("987 654 321") != std::string::npos;
      },
      test::allowing(test::kSessionStart)))
      << board_texts;
  ASSERT_TRUE(board);
  for (std::string_view text : {"Incoming connection", "apple", "river", "stone", "cloud", "Accept", "Decline"}) {
    EXPECT_NE(board_texts.find(text), std::string::npos) << text << " not shown in:\n" << board_texts;
  }
  EXPECT_TRUE(save_window(board, test::screenshot_dir() / L"desktop-win32-board.png"));
}

// The child control of `window` whose text is `text`.
HWND child_of(HWND window, const std::wstring& text) {
  struct Search {
    const std::wstring* text;
    HWND found = nullptr;
  } search{&text};
  ::EnumChildWindows(
      window,
      [](HWND child, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        if (text_of(child) != *s->text) return TRUE;
        s->found = child;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The control that has the keyboard focus in the thread owning `window`.
HWND focus_of(HWND window) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!::GetGUIThreadInfo(::GetWindowThreadProcessId(window, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

// A key pressed and released, posted to the window as the keyboard would
// deliver it: the program's dialog navigation sees it in its message loop.
void press(HWND window, UINT key) {
  ::PostMessageW(window, WM_KEYDOWN, key, 1);
  ::PostMessageW(window, WM_KEYUP, key, 0xC0000001);
}

// Enter on the board goes to the focused button: tabbed to "Decline" it
// declines, on "Accept" it accepts. After the board's first second, in which
// keys count for nothing.
TEST(Win32Desktop, EnterPressesTheFocusedButtonOfTheBoard) {
  if (!can_show_windows()) {
    GTEST_SKIP() << "no display to show windows on (scripts/wine-tests.sh runs this test with an Xvfb)";
  }
  ShownDesktop desktop;
  ASSERT_NO_FATAL_FAILURE(desktop.start());
  auto& agent = desktop.agent;
  auto& child = desktop.child;
  // The events go only to the desktops connected so far.
  ASSERT_TRUE(test::eventually([&] { return agent->presence_answers() > 0; }, test::allowing(test::kSessionStart)))
      << test::read_file(desktop.tmp / "desktop.out");

  const struct {
    std::string_view name;
    const wchar_t* focus;
    bool accept;
  } cases[] = {{"tab to decline", L"Decline", false}, {"enter on accept", L"Accept", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = agent->decisions().size();
    agent->send_event(
        session::Event{session::Event::Incoming{"987654321", "first", {"apple", "river", "stone", "cloud"}}});
    HWND board = nullptr;
    ASSERT_TRUE(test::eventually(
        [&] {
          board = window_of(child->id, L"Incoming connection · Zelk Remote");
          return board && ::IsWindowVisible(board) && focus_of(board) == child_of(board, L"Accept");
        },
        test::allowing(test::kSessionStart)));
    // The guard runs on the program's own clock from before the board showed.
    std::this_thread::sleep_for(1500ms);
    const HWND target = child_of(board, c.focus);
    ASSERT_TRUE(target);
    for (int tabs = 0; tabs < 10 && focus_of(board) != target; ++tabs) {
      const HWND was = focus_of(board);
      press(board, VK_TAB);
      ASSERT_TRUE(test::eventually([&] { return focus_of(board) != was; }, test::allowing(test::kHandOff)));
    }
    ASSERT_EQ(focus_of(board), target);
    press(board, VK_RETURN);
    ASSERT_TRUE(test::eventually([&] { return agent->decisions().size() > before; }, test::allowing(test::kHandOff)));
    const auto decisions = agent->decisions();
    EXPECT_EQ(decisions.size(), before + 1);
    EXPECT_EQ(decisions.back().accept, c.accept);
    EXPECT_TRUE(test::eventually([&] { return !::IsWindowVisible(board); }, test::allowing(test::kHandOff)));
  }
}

}  // namespace
}  // namespace zelk
