#include "input/owner_linux.hpp"

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "capture/x11_linux.hpp"
#include "input/owner.hpp"
#include "logging/log.hpp"

// Last: Xlib's macros would clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace zelk::input::owner {
namespace {

constexpr std::string_view kTarget = "zelk_remote_core::input::owner";

// The injector's own devices: the XTEST slaves of the master pointer and
// keyboard that a fresh client of the server uses, as the injector's
// connection does (it never picks a pointer of its own). The XTEST slaves of
// other masters are input devices like any other.
std::set<int> injecting_devices(Display* d) {
  std::set<int> ids;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  int pointer = 0;
  if (!XIGetClientPointer(d, None, &pointer) || pointer == 0) {
    // Unset: the server gives a client the first master pointer it lists.
    for (int i = 0; i < count && pointer == 0; ++i) {
      if (devices[i].use == XIMasterPointer) pointer = devices[i].deviceid;
    }
  }
  int keyboard = -1;
  for (int i = 0; i < count; ++i) {
    if (devices[i].deviceid == pointer) keyboard = devices[i].attachment;
  }
  for (int i = 0; i < count; ++i) {
    const bool slave = devices[i].use == XISlavePointer || devices[i].use == XISlaveKeyboard;
    const bool ours = devices[i].attachment == pointer || devices[i].attachment == keyboard;
    if (slave && ours && devices[i].name && linux_watch::is_injecting_device(devices[i].name)) {
      ids.insert(devices[i].deviceid);
    }
  }
  if (devices) XIFreeDeviceInfo(devices);
  return ids;
}

}  // namespace

namespace linux_watch {

bool is_injecting_device(std::string_view name) { return name.find("XTEST") != std::string_view::npos; }

bool watch_display(const std::atomic<bool>& stop, void (*on_ready)(void*), void* context, bool warn) {
  const char* env = std::getenv("DISPLAY");
  const std::string name = env ? env : "";
  auto connection = capture::x11::Connection::open();
  if (!connection) {
    if (warn)
      log::warn(kTarget, "the owner's own input is not being watched",
              {log::display("mouse", connection.error()), log::display("keyboard", connection.error())});
    return false;
  }
  Display* d = connection->display();
  int opcode = 0, event = 0, error = 0;
  int major = 2, minor = 0;
  if (const auto extensions = capture::x11::lock_extensions();
      !XQueryExtension(d, "XInputExtension", &opcode, &event, &error) || XIQueryVersion(d, &major, &minor) != Success) {
    const std::string why = "the X server has no XInput2 extension";
    if (warn)
      log::warn(kTarget, "the owner's own input is not being watched",
              {log::display("mouse", why), log::display("keyboard", why)});
    return false;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllDevices, sizeof bits, bits};
  XISetMask(bits, XI_RawMotion);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XISetMask(bits, XI_HierarchyChanged);
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  std::set<int> injecting = injecting_devices(d);
  XSync(d, False);
  if (on_ready) on_ready(context);

  while (!stop.load() && !connection->broken()) {
    if (XPending(d) == 0) {
      // A test's server may have gone, or DISPLAY name another: watch that.
      const char* now = std::getenv("DISPLAY");
      if (name != (now ? now : "")) break;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      // The stop flag is for tests; the process's watch never stops.
      ::poll(&p, 1, 200);
      if (p.revents & (POLLHUP | POLLERR)) break;
      if (XPending(d) == 0) continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode) continue;
    if (!XGetEventData(d, &e.xcookie)) continue;
    if (e.xcookie.evtype == XI_HierarchyChanged) {
      injecting = injecting_devices(d);
    } else {
      const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
      // X carries no marker: the device tells the injector's input.
      note_input(injecting.contains(raw->sourceid), 0);
    }
    XFreeEventData(d, &e.xcookie);
  }
  return true;
}

}  // namespace linux_watch

void watch_owner_input() {
  static const std::atomic<bool> never{false};
  // The server may come later or be replaced (tests start one each); the
  // warning is given once.
  bool warn = true;
  for (;;) {
    if (!linux_watch::watch_display(never, nullptr, nullptr, warn)) warn = false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace zelk::input::owner
