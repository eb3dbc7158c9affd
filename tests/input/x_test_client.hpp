// A test's own X client: a window that records what reaches it, the pointer,
// and the CLIPBOARD selection as another program sees and sets it.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/limits.hpp"
#include "support/x_client.hpp"

// Last in any test file: Xlib's macros would clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelk::input::test {

class XTestClient {
 public:
  explicit XTestClient(const std::string& display) : d_(zelk::test::open_x_client(display)) {}
  ~XTestClient() {
    if (d_) XCloseDisplay(d_);
  }
  XTestClient(const XTestClient&) = delete;
  XTestClient& operator=(const XTestClient&) = delete;

  bool ok() const { return d_ != nullptr; }
  Display* display() const { return d_; }

  // A mapped, focused window over the given rectangle that receives keys and buttons.
  Window open_window(int x, int y, unsigned width, unsigned height) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    window_ = XCreateWindow(d_, DefaultRootWindow(d_), x, y, width, height, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(d_, window_);
    wait_for([](const XEvent& e) { return e.type == MapNotify; });
    XSetInputFocus(d_, window_, RevertToParent, CurrentTime);
    XSync(d_, False);
    return window_;
  }

  // The next event of the window that `match` takes, if one comes in time.
  std::optional<XEvent> wait_for(const std::function<bool(const XEvent&)>& match) {
    const auto until = std::chrono::steady_clock::now() + zelk::test::allowing(zelk::test::kHandOff);
    while (std::chrono::steady_clock::now() < until) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        if (match(e)) return e;
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return std::nullopt;
  }

  // The keysym of the next key press.
  std::optional<KeySym> next_key_press() {
    auto e = wait_for([](const XEvent& ev) { return ev.type == KeyPress; });
    if (!e) return std::nullopt;
    return XLookupKeysym(&e->xkey, 0);
  }

  // The keysym the server maps the next key press's key code to, read from
  // the server itself: a client's own copy of the map may lag behind a
  // mapping made just before the press.
  std::optional<KeySym> next_key_press_on_server() {
    auto e = wait_for([](const XEvent& ev) { return ev.type == KeyPress; });
    if (!e) return std::nullopt;
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d_, static_cast<::KeyCode>(e->xkey.keycode), 1, &per);
    if (!syms) return std::nullopt;
    const KeySym first = syms[0];
    XFree(syms);
    return first;
  }

  std::pair<int, int> pointer() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  // Waits until the pointer stands at (x, y); false if it does not in time.
  bool pointer_reaches(int x, int y) {
    const auto until = std::chrono::steady_clock::now() + zelk::test::allowing(zelk::test::kHandOff);
    while (std::chrono::steady_clock::now() < until) {
      if (pointer() == std::pair{x, y}) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void warp(int x, int y) {
    XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
    XSync(d_, False);
  }

  // The CLIPBOARD's text as UTF8_STRING, asked for as any program would.
  std::optional<std::string> read_clipboard() {
    const Atom clipboard = XInternAtom(d_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    const Atom property = XInternAtom(d_, "TEST_CLIPBOARD", False);
    const Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XConvertSelection(d_, clipboard, utf8, property, w, CurrentTime);
    XFlush(d_);
    auto e = wait_for([&](const XEvent& ev) { return ev.type == SelectionNotify && ev.xselection.requestor == w; });
    std::optional<std::string> text;
    if (e && e->xselection.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(d_, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data);
      if (data) {
        text = std::string(reinterpret_cast<char*>(data), count);
        XFree(data);
      }
    }
    XDestroyWindow(d_, w);
    return text;
  }

  // Takes the CLIPBOARD with `text` and answers requests for it until `stop`.
  void own_clipboard(const std::string& text, const std::function<bool()>& stop) {
    const Atom clipboard = XInternAtom(d_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    const Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d_, clipboard, w, CurrentTime);
    XSync(d_, False);
    while (!stop()) {
      if (XPending(d_) == 0) {
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        ::poll(&p, 1, 20);
        continue;
      }
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type != SelectionRequest) continue;
      const auto& r = e.xselectionrequest;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = r.requestor;
      reply.selection = r.selection;
      reply.target = r.target;
      reply.time = r.time;
      reply.property = None;
      if (r.target == utf8) {
        XChangeProperty(d_, r.requestor, r.property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        reply.property = r.property;
      }
      XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      XFlush(d_);
    }
  }

 private:
  Display* d_;
  Window window_ = 0;
};

}  // namespace zelk::input::test
