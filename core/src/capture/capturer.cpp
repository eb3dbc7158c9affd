/*
 * Pops queued pointer events in arrival order and picks the capturer for a monitor, falling back
 * from duplication to screen grabs.
 */
#include "capture/capturer.hpp"

#include "capture/dxgi.hpp"
#include "capture/gdi.hpp"
#include "logging/log.hpp"
#include "system/env.hpp"

namespace zelk::capture {
namespace {

// Log target of this module's messages.
constexpr std::string_view kTarget = "zelk_remote_core::capture";

}  // namespace

// First in, first out: events come back in the order `next_frame` queued them.
std::optional<media::CursorEvent> Capturer::next_cursor_event() {
  if (pending_.empty()) return std::nullopt;
  auto event = std::move(pending_.front());
  pending_.pop_front();
  return event;
}

CapturerResult open_capturer(const media::DisplayOutput& monitor, media::Epoch epoch, ThreadClock& clock) {
  // Any other value, unset included, tries duplication first.
  if (system::env::var(kCaptureVariable) == "gdi") return gdi::open(monitor, epoch, clock);
  auto duplicated = dxgi::open(monitor, epoch, clock);
  if (duplicated) return duplicated;
  // Duplication's error is only logged; if screen grabs fail too, their error is what the caller
  // sees.
  log::info(kTarget, "capturing with GDI",
            {log::display("error", duplicated.error()), log::quoted("monitor", monitor.name)});
  return gdi::open(monitor, epoch, clock);
}

}  // namespace zelk::capture
