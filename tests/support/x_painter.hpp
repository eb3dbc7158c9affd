// A drawing connection of a test's own to its X server: plain windows of one
// colour and the pointer, so that a capture has something to see.
#pragma once

#include <X11/Xlib.h>

#include <string>

#include "support/x_client.hpp"

namespace zelk::test {

// Owned by one test thread.
class Painter {
 public:
  explicit Painter(const std::string& display) : display_(open_x_client(display)) {}
  ~Painter() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // A window without decorations filled with one colour (0xRRGGBB).
  Window fill(int x, int y, unsigned width, unsigned height, unsigned long rgb) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = rgb;
    const Window window = XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0,
                                        CopyFromParent, InputOutput, CopyFromParent,
                                        CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display_, window);
    XSync(display_, False);
    return window;
  }
  // Moves a window made by `fill`; `sync` false leaves the request queued
  // with others until the next synchronising call.
  void move(Window window, int x, int y, bool sync = true) {
    XMoveWindow(display_, window, x, y);
    if (sync) XSync(display_, False);
  }
  // Repaints a window made by `fill` in another colour.
  void recolor(Window window, unsigned long rgb) {
    XSetWindowBackground(display_, window, rgb);
    XClearWindow(display_, window);
    XSync(display_, False);
  }
  void move_pointer(int x, int y) {
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
  }
  void root_cursor(unsigned shape) {
    XDefineCursor(display_, DefaultRootWindow(display_), XCreateFontCursor(display_, shape));
    XSync(display_, False);
  }

 private:
  Display* display_;
};

}  // namespace zelk::test
