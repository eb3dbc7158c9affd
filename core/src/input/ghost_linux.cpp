#include "input/ghost_linux.hpp"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "capture/x11_linux.hpp"
#include "input/ghost.hpp"
#include "logging/log.hpp"

// Last: Xlib's macros would clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace zelk::input::ghost {
namespace {

constexpr std::string_view kTarget = "zelk_remote_core::input::ghost";

// Wake-ups from the input threads to the window thread. Never destroyed: the
// window thread still waits on it while the process exits.
std::mutex wake_mutex;  // guards `pending` and `shown_window`
std::condition_variable& woken = *new std::condition_variable;
bool pending = false;
std::optional<unsigned long> shown_window;

// The arrow window on one server; lives on the window thread.
class ArrowWindow {
 public:
  // `warn`: log a server that cannot be reached.
  static std::optional<ArrowWindow> create(bool warn) {
    auto connection = capture::x11::Connection::open();
    if (!connection) {
      if (warn)
        log::warn(kTarget, "the controller's pointer is not shown", {log::display("error", connection.error())});
      return std::nullopt;
    }
    ArrowWindow w(std::move(*connection));
    const char* env = std::getenv("DISPLAY");
    w.display_name_ = env ? env : "";
    w.build();
    return w;
  }

  // Whether the window still stands on the server DISPLAY names; reading what
  // waits also notices a server that has gone.
  bool current() {
    const char* env = std::getenv("DISPLAY");
    Display* d = connection_.display();
    while (!connection_.broken() && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
    }
    return !connection_.broken() && display_name_ == (env ? env : "");
  }

  void show(const GhostState& state) {
    Display* d = connection_.display();
    if (state.visible) {
      XMoveWindow(d, window_, state.x - kTipOffset, state.y - kTipOffset);
      XMapRaised(d, window_);
    } else {
      XUnmapWindow(d, window_);
    }
    XFlush(d);
  }

  unsigned long window() const { return window_; }

 private:
  explicit ArrowWindow(capture::x11::Connection connection) : connection_(std::move(connection)) {}

  void build() {
    Display* d = connection_.display();
    const int screen = DefaultScreen(d);
    // X has no per-window DPI; the screen's own size gives it.
    const double mm = DisplayWidthMM(d, screen);
    const auto dpi = mm > 0 ? static_cast<std::uint32_t>(DisplayWidth(d, screen) * 25.4 / mm + 0.5) : 96u;
    const ArrowBitmap arrow = render_arrow(dpi < 96 ? 96 : dpi);
    XVisualInfo info{};
    const bool argb = XMatchVisualInfo(d, screen, 32, TrueColor, &info) != 0;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.border_pixel = 0;
    attributes.background_pixel = 0;
    unsigned long mask = CWOverrideRedirect | CWBorderPixel | CWBackPixel;
    Visual* visual = DefaultVisual(d, screen);
    int depth = DefaultDepth(d, screen);
    if (argb) {
      visual = info.visual;
      depth = 32;
      attributes.colormap = XCreateColormap(d, RootWindow(d, screen), visual, AllocNone);
      mask |= CWColormap;
    }
    const auto width = static_cast<unsigned>(std::max(arrow.width, 1));
    const auto height = static_cast<unsigned>(std::max(arrow.height, 1));
    window_ = XCreateWindow(d, RootWindow(d, screen), 0, 0, width, height, 0, depth, InputOutput, visual, mask,
                            &attributes);
    // An empty input shape lets every click through.
    {
      const auto extensions = capture::x11::lock_extensions();
      XShapeCombineRectangles(d, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    }
    if (!arrow.pixels.empty()) {
      // Premultiplied ARGB words are what a 32-bit TrueColor visual holds.
      auto* data = static_cast<char*>(std::malloc(arrow.pixels.size() * 4));
      std::memcpy(data, arrow.pixels.data(), arrow.pixels.size() * 4);
      XImage* image = XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0, data, width, height, 32, 0);
      const Pixmap pixmap = XCreatePixmap(d, window_, width, height, static_cast<unsigned>(depth));
      GC gc = XCreateGC(d, pixmap, 0, nullptr);
      XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, width, height);
      XFreeGC(d, gc);
      XDestroyImage(image);
      XSetWindowBackgroundPixmap(d, window_, pixmap);
      XFreePixmap(d, pixmap);
    }
    XFlush(d);
  }

  capture::x11::Connection connection_;
  std::string display_name_;
  unsigned long window_ = 0;
};

}  // namespace

namespace linux_ghost {
std::optional<unsigned long> window_id() {
  std::lock_guard lock(wake_mutex);
  return shown_window;
}
}  // namespace linux_ghost

namespace detail {

void wake_ghost(std::uint32_t) {
  {
    std::lock_guard lock(wake_mutex);
    pending = true;
  }
  woken.notify_one();
}

void run_ghost_window(const std::function<void(std::optional<std::uint32_t>)>& report) {
  auto window = ArrowWindow::create(true);
  // No capture exclusion exists on X: the arrow may show in the picture.
  log::info(kTarget, "the controller's pointer may show in the picture",
            {log::display("error", std::string("the X server cannot keep a window out of capture"))});
  // The thread serves even without a server yet: a test's server, or the
  // one DISPLAY names later, gets the arrow when it is next moved.
  report(1);
  for (;;) {
    {
      std::unique_lock lock(wake_mutex);
      woken.wait(lock, [] { return pending; });
      pending = false;
    }
    // A test's server may have gone, or DISPLAY name another: draw there.
    if (!window || !window->current()) {
      window = ArrowWindow::create(false);
      if (!window) continue;
    }
    window->show(current_state());
    std::lock_guard lock(wake_mutex);
    shown_window = window->window();
  }
}

}  // namespace detail
}  // namespace zelk::input::ghost
