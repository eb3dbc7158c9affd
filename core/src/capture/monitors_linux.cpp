// The monitor list from the X server: the RandR monitors stand for the
// duplication outputs (adapter 0, output = index), the root window for the
// screen's own list.
#include "capture/monitors.hpp"

#include <fmt/format.h>

#include "capture/x11_linux.hpp"

// Last: Xlib's macros (None, Status, Bool) would clash with names above.
#include <X11/Xlib.h>

namespace zelk::capture {
namespace {

class XMonitorSources final : public MonitorSources {
 public:
  Result<std::vector<media::DisplayOutput>, CaptureError> duplication_outputs() override {
    auto connection = x11::Connection::open();
    if (!connection) return fail(std::move(connection.error()));
    return x11::randr_monitors(*connection);
  }

  std::vector<media::DisplayOutput> gdi_monitors() override {
    auto connection = x11::Connection::open();
    if (!connection) return {};
    Display* display = connection->display();
    const int screen = DefaultScreen(display);
    return {{.name = fmt::format("{}.{}", DisplayString(display), screen), .x = 0, .y = 0,
             .width = static_cast<std::uint32_t>(DisplayWidth(display, screen)),
             .height = static_cast<std::uint32_t>(DisplayHeight(display, screen)), .adapter = media::kNoAdapter,
             .output = 0}};
  }
};

}  // namespace

MonitorSources& system_monitor_sources() {
  static XMonitorSources sources;
  return sources;
}

}  // namespace zelk::capture
