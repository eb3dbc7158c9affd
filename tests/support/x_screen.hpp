// The top-level windows of a test's X display as a person sees them: found
// by title, saved as PNG pictures (in the build folder's "screenshots" for
// people to look at), read back with an OCR engine, and typed into through
// XTest.
#pragma once

#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/png.hpp"
#include "support/process.hpp"
#include "support/test_paths.hpp"
#include "support/x_client.hpp"

// Last: Xlib's macros (Bool, Status, None) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace zelk::test {

// Beside the build's executables, where a person finds them after a run.
inline std::filesystem::path screenshot_dir() {
  return std::filesystem::path(ZELK_REMOTE_EXE).parent_path().parent_path() / "screenshots";
}

// The top-level windows of a display, as a person sees them.
class Screen {
 public:
  explicit Screen(const std::string& display) : display_(open_x_client(display)) {}
  ~Screen() {
    if (display_) XCloseDisplay(display_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool ok() const { return display_ != nullptr; }

  // The shown top-level window whose title is `title`.
  std::optional<Window> shown_window(std::string_view title) {
    const auto found = shown_windows(title);
    if (found.empty()) return std::nullopt;
    return found.front();
  }

  // Every shown top-level window whose title is `title`, bottom first.
  std::vector<Window> shown_windows(std::string_view title) {
    const VanishedWindowsIgnored ignored(display_);
    Window root_back = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_back, &parent, &children, &count)) return {};
    std::vector<Window> found;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      if (this->title(children[i]) == title) found.push_back(children[i]);
    }
    if (children) XFree(children);
    return found;
  }

  // The process that made the window, as its toolkit says (_NET_WM_PID).
  std::optional<long> process_of(Window window) {
    const VanishedWindowsIgnored ignored(display_);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> pid;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &items, &after, &data) == Success &&
        data && items == 1 && format == 32) {
      pid = *reinterpret_cast<long*>(data);
    }
    if (data) XFree(data);
    return pid;
  }

  // A left click at (x, y) of the window's client area, through XTest.
  void click(Window window, int x, int y) {
    const VanishedWindowsIgnored ignored(display_);
    int root_x = 0, root_y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &root_x, &root_y, &child);
    XTestFakeMotionEvent(display_, -1, root_x, root_y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
  }

  // The window's title as the window manager would show it.
  std::string title(Window window) {
    const VanishedWindowsIgnored ignored(display_);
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

  // Saves what the window shows as a PNG, each pixel as `magnify` ×
  // `magnify` (an OCR engine misreads small text); false when it cannot be
  // read.
  bool save(Window window, const std::filesystem::path& path, int magnify = 1) {
    const VanishedWindowsIgnored ignored(display_);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes)) return false;
    XImage* image =
        XGetImage(display_, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return false;
    const int width = image->width * magnify;
    const int height = image->height * magnify;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const unsigned long pixel = XGetPixel(image, x / magnify, y / magnify);
        auto* out = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
        out[0] = pixel & 0xFF;
        out[1] = (pixel >> 8) & 0xFF;
        out[2] = (pixel >> 16) & 0xFF;
      }
    }
    const bool written = write_png(path, width, height, pixels);
    XDestroyImage(image);
    return written;
  }

  // Gives `window` the keyboard and types `keys` into it through XTest, as a
  // keyboard would: each key down and up, Shift held for the ones flagged.
  struct Key {
    KeySym symbol;
    bool shift = false;
  };
  void type(Window window, const std::vector<Key>& keys) {
    const VanishedWindowsIgnored ignored(display_);  // a window gone since is no reason to end the tests
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
    for (const Key& key : keys) {
      const KeyCode code = XKeysymToKeycode(display_, key.symbol);
      if (key.shift) XTestFakeKeyEvent(display_, shift, True, CurrentTime);
      XTestFakeKeyEvent(display_, code, True, CurrentTime);
      XTestFakeKeyEvent(display_, code, False, CurrentTime);
      if (key.shift) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
      XSync(display_, False);
    }
  }

  // One key going down (after giving `window` the keyboard) or coming up, for
  // a key held for a while.
  void key(Window window, KeySym symbol, bool down) {
    const VanishedWindowsIgnored ignored(display_);
    if (down) XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, symbol), down ? True : False, CurrentTime);
    XSync(display_, False);
  }

  // Asks the window to close, as a window manager's close button does.
  void close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
  }

 private:
  // Another process's window may go between listing it and asking about it:
  // the call then fails, where Xlib's own handler would end the test process.
  class VanishedWindowsIgnored {
   public:
    explicit VanishedWindowsIgnored(Display* display)
        : display_(display), previous_(XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; })) {}
    ~VanishedWindowsIgnored() {
      XSync(display_, False);
      XSetErrorHandler(previous_);
    }
    VanishedWindowsIgnored(const VanishedWindowsIgnored&) = delete;
    VanishedWindowsIgnored& operator=(const VanishedWindowsIgnored&) = delete;

   private:
    Display* display_;
    XErrorHandler previous_;
  };

  Display* display_;
};

inline std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The text an OCR engine reads on the picture, in lower case: it takes a
// small capital for a lower-case letter now and then. One thread, which on a
// loaded machine is faster than several waiting for each other. `scattered`
// reads a picture of controls, each word where it stands: in the default mode
// the engine looks for paragraphs and passes over a lone caption.
inline std::string read_text(const std::filesystem::path& picture, bool scattered = false) {
  const std::string command = "OMP_THREAD_LIMIT=1 tesseract '" + picture.string() + "' stdout" +
                              (scattered ? " --psm 11" : "") + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  return lower(out);
}

// The letters and digits of a text with what an OCR engine confuses folded
// together: the spaces and stops it drops or adds, l, i, 1 and |, o and 0, s
// and 5, rn and m. Texts compared this way differ only where a person reads them
// differently.
inline std::string ocr_letters(std::string_view text) {
  std::string out;
  for (const char raw : text) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw)));
    if (c == 'i' || c == '1' || c == '|' || c == '!') {
      out.push_back('l');
    } else if (c == '0') {
      out.push_back('o');
    } else if (c == '5') {
      out.push_back('s');
    } else if (c == 'm' || (c == 'n' && !out.empty() && out.back() == 'r')) {
      if (c == 'n') out.pop_back();
      out.push_back('m');
    } else if (std::isalnum(static_cast<unsigned char>(c))) {
      out.push_back(c);
    }
  }
  return out;
}

// Whether an OCR engine's reading shows `text`, as a person would say it does.
inline bool reads_as(std::string_view read, std::string_view text) {
  return ocr_letters(read).find(ocr_letters(text)) != std::string::npos;
}

// Waits for the shown window titled `title` to show every one of `texts`,
// saving its picture at `path` each time it looks; the text last read.
inline std::string wait_for_texts(Screen& screen, std::string_view title, const std::vector<std::string>& texts,
                           const std::filesystem::path& path) {
  std::string seen;
  eventually(
      [&] {
        const auto window = screen.shown_window(title);
        if (!window || !screen.save(*window, path)) return false;
        seen = read_text(path);
        for (const auto& text : texts) {
          if (seen.find(lower(text)) == std::string::npos) return false;
        }
        return true;
      },
      allowing(kSessionStart));
  return seen;
}

}  // namespace zelk::test
