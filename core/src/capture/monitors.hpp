// Which monitors exist and where they lie on the virtual desktop: from the
// duplication interface first (DXGI outputs; XRandR monitors on Linux), from
// the screen's own list otherwise (GDI monitors; the X root window).
#pragma once

#include <memory>
#include <vector>

#include "capture/capture_error.hpp"
#include "base/error.hpp"
#include "media/display.hpp"

namespace zelk::capture {

// Never empty; `bounds` holds every monitor.
struct MonitorList {
  std::vector<media::DisplayOutput> monitors;
  media::DesktopRect bounds;
};

// The two sources of the list. The platform side lives in monitors_linux.cpp
// and monitors_win32.cpp. Stateless.
class MonitorSources {
 public:
  virtual ~MonitorSources() = default;
  // Every output attached to the desktop, adapter by adapter; an error when
  // the walk failed.
  virtual Result<std::vector<media::DisplayOutput>, CaptureError> duplication_outputs() = 0;
  // The screen's monitors (adapter kNoAdapter, output = position in the list).
  virtual std::vector<media::DisplayOutput> gdi_monitors() = 0;
};

MonitorSources& system_monitor_sources();

// The monitors as the system reports them now; NotAttached "none attached"
// when neither source knows one. Blocking; keeps no state.
Result<MonitorList, CaptureError> list_monitors(MonitorSources& sources = system_monitor_sources());

}  // namespace zelk::capture
