// A test's own connection to its X server. Tests stop their servers, and a
// connection still open then would have Xlib end the whole test program;
// this one is only left broken, its later calls failing.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace zelk::test {

inline Display* open_x_client(const std::string& display) {
  Display* opened = XOpenDisplay(display.c_str());
  if (opened) XSetIOErrorExitHandler(opened, [](Display*, void*) {}, nullptr);
  return opened;
}

}  // namespace zelk::test
