/*
 * Builds the monitor list from the duplication outputs when that walk returns at least one.
 * Otherwise it uses the GDI list, and logs the walk's error only when the walk failed.
 */
#include "capture/monitors.hpp"

#include "logging/log.hpp"

namespace zelk::capture {

Result<MonitorList, CaptureError> list_monitors(MonitorSources& sources) {
  auto outputs = sources.duplication_outputs();
  if (outputs && !outputs->empty()) return MonitorList{*outputs, media::bounding_rect(*outputs)};
  if (!outputs)
    log::info("zelk_remote_core::capture", "monitors listed through GDI", {log::display("error", outputs.error())});
  auto monitors = sources.gdi_monitors();
  if (monitors.empty()) return fail(CaptureError::not_attached("none attached"));
  auto bounds = media::bounding_rect(monitors);
  return MonitorList{std::move(monitors), bounds};
}

}  // namespace zelk::capture
