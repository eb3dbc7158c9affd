// The built executable's GTK interface on a private X server, with an agent
// stand-in on the pipe: what a person sees of the main window and of the
// board for an incoming request, read back from screenshots (saved in the
// build folder's "screenshots" for people to look at) with an OCR engine.
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <optional>

#include "support/agent_stand_in.hpp"
#include "support/files.hpp"
#include "support/png.hpp"
#include "support/process.hpp"
#include "support/test_broker.hpp"
#include "support/test_paths.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros (Bool, Status, None) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeviceId = "123456789";
const session::Event::Incoming kIncoming{"987654321", "first", {"apple", "river", "stone", "cloud"}};

// Beside the build's executables, where a person finds them after a run.
fs::path screenshot_dir() { return fs::path(ZELK_REMOTE_EXE).parent_path().parent_path() / "screenshots"; }

// The top-level windows of a display, as a person sees them.
class Screen {
 public:
  explicit Screen(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~Screen() {
    if (display_) XCloseDisplay(display_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool ok() const { return display_ != nullptr; }

  // The shown top-level window whose title is `title`.
  std::optional<Window> shown_window(std::string_view title) {
    Window root_back = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_back, &parent, &children, &count)) return {};
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      if (this->title(children[i]) == title) found = children[i];
    }
    if (children) XFree(children);
    return found;
  }

  // The window's title as the window manager would show it.
  std::string title(Window window) {
    const Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display_, window, name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), items);
    }
    if (data) XFree(data);
    return out;
  }

  // Saves what the window shows as a PNG; false when it cannot be read.
  bool save(Window window, const fs::path& path) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes)) return false;
    XImage* image =
        XGetImage(display_, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return false;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(image->width) * image->height * 4);
    for (int y = 0; y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        auto* out = &pixels[(static_cast<std::size_t>(y) * image->width + x) * 4];
        out[0] = pixel & 0xFF;
        out[1] = (pixel >> 8) & 0xFF;
        out[2] = (pixel >> 16) & 0xFF;
      }
    }
    const bool written = test::write_png(path, image->width, image->height, pixels);
    XDestroyImage(image);
    return written;
  }

 private:
  Display* display_;
};

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The text an OCR engine reads on the picture, in lower case: it takes a
// small capital for a lower-case letter now and then. One thread, which on a
// loaded machine is faster than several waiting for each other.
std::string read_text(const fs::path& picture) {
  const std::string command = "OMP_THREAD_LIMIT=1 tesseract '" + picture.string() + "' stdout 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  return lower(out);
}

// Waits for the shown window titled `title` to show every one of `texts`,
// saving its picture at `path` each time it looks; the text last read.
std::string wait_for_texts(Screen& screen, std::string_view title, const std::vector<std::string>& texts,
                           const fs::path& path) {
  std::string seen;
  test::eventually(
      [&] {
        const auto window = screen.shown_window(title);
        if (!window || !screen.save(*window, path)) return false;
        seen = read_text(path);
        for (const auto& text : texts) {
          if (seen.find(lower(text)) == std::string::npos) return false;
        }
        return true;
      },
      std::chrono::seconds(60));
  return seen;
}

class DesktopGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::detail::run_program({"tesseract", "--version"}) != 0) GTEST_SKIP() << "tesseract is not installed";
    fs::create_directories(pipe_dir_);
    ::setenv("ZELK_PIPE_DIR", pipe_dir_.c_str(), 1);
  }

  // Everything the desktop writes stays in the test's folder.
  std::map<std::string, std::string> environment() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", (tmp_.path() / "home").string()},
            {"XDG_DATA_HOME", (tmp_.path() / "xdg").string()},
            {"ZELK_DATA_DIR", (tmp_.path() / "data").string()},
            {"ZELK_PIPE_DIR", pipe_dir_.string()},
            {"DISPLAY", xvfb_.display()},
            {"NO_AT_BRIDGE", "1"}};
  }

  test::TempDir tmp_;
  test::Xvfb xvfb_;
  const fs::path pipe_dir_ = tmp_.path() / "pipe";
};

TEST_F(DesktopGtk, TheBuiltExecutableShowsTheMainWindowAndTheBoardForAnIncomingRequest) {
  auto agent = test::AgentStandIn::start(std::string(kDeviceId));
  ASSERT_TRUE(agent) << agent.error().text();
  test::ChildProcess child(ZELK_REMOTE_EXE, {}, environment(), tmp_.path());
  Screen screen(xvfb_.display());
  ASSERT_TRUE(screen.ok());

  // No tray on a bare X server: the main window opens in its place, and the
  // agent's device ID comes up in threes.
  const auto main_text =
      wait_for_texts(screen, "Zelk Remote", {"123 456 789", "Unattended access", "This PC"},
                     screenshot_dir() / "desktop-gtk-main.png");
  for (std::string_view text : {"123 456 789", "Unattended access", "This PC"}) {
    EXPECT_NE(main_text.find(lower(std::string(text))), std::string::npos)
        << text << " not read in:\n" << main_text << child.stderr_text();
  }

  (*agent)->send_event(session::Event{kIncoming});
  const std::vector<std::string> board_texts{"Incoming connection", "987 654 321", "apple", "river", "stone",
                                             "cloud", "Accept", "Decline"};
  const auto board_text = wait_for_texts(screen, "Incoming connection · Zelk Remote", board_texts,
                                         screenshot_dir() / "desktop-gtk-board.png");
  for (const auto& text : board_texts) {
    EXPECT_NE(board_text.find(lower(text)), std::string::npos) << text << " not read in:\n" << board_text;
  }

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

// What `make run` shows where no agent serves the pipe: the engine runs in
// the process, registers, and its ID fills the window.
TEST_F(DesktopGtk, WithoutAnAgentTheWindowShowsTheIdTheEngineInTheProcessRegistered) {
  test::TestBroker broker;
  broker.assign_next_id("555666777");
  auto env = environment();
  env["ZELK_BROKER_URL"] = broker.url();
  test::ChildProcess child(ZELK_REMOTE_EXE, {}, env, tmp_.path());
  Screen screen(xvfb_.display());
  ASSERT_TRUE(screen.ok());

  const std::vector<std::string> texts{"555 666 777", "Online, ready for connections"};
  const auto seen = wait_for_texts(screen, "Zelk Remote", texts, screenshot_dir() / "desktop-gtk-main-in-process.png");
  for (const auto& text : texts) {
    EXPECT_NE(seen.find(lower(text)), std::string::npos) << text << " not read in:\n" << seen << child.stderr_text();
  }
  EXPECT_TRUE(broker.wait_registrations(1));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace zelk
