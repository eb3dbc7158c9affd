// Text clipboard shared both ways during a hosted session: the poll that sends
// the host's new clipboard text (and the owner's busy state) to the viewer,
// and the write of the viewer's text. Both hold the engine's clipboard record
// for their whole clipboard step, so a text from the viewer is never sent back.
#include <mutex>

#include "engine/engine.hpp"
#include "engine/hosted.hpp"
#include "logging/log.hpp"

namespace zelk::session {

inline constexpr std::chrono::milliseconds kClipboardPollPeriod{200};

boost::asio::awaitable<void> poll_clipboard(std::shared_ptr<clipboard::ClipboardShared> record,
                                            transport::webrtc::DataChannelHandle control,
                                            std::shared_ptr<InputShared> input, runtime::Clock& clock,
                                            std::stop_token stop) {
  bool busy_sent = false;
  MonoTime next = clock.now_mono();
  while (!stop.stop_requested()) {
    std::optional<std::string> text;
    {
      // Held across the read, never across a send.
      std::lock_guard lock(record->mutex);
      text = clipboard::poll_clipboard_text(*record);
    }
    // A text seen while the grant is off is remembered, not sent.
    if (text && input->clipboard_allowed.load() && !stop.stop_requested()) {
      const transport::webrtc::ControlMessage message = transport::webrtc::ControlMessage::Clipboard{std::move(*text)};
      (void)co_await transport::webrtc::send_control(control, message);
    }
    const bool busy = input->owner_busy.load();
    if (busy != busy_sent && !stop.stop_requested()) {
      busy_sent = busy;
      const transport::webrtc::ControlMessage message = transport::webrtc::ControlMessage::Owner{busy};
      (void)co_await transport::webrtc::send_control(control, message);
    }
    next += kClipboardPollPeriod;
    // Ticks missed while a send waited are not made up in a burst.
    if (const MonoTime now = clock.now_mono(); next < now) next = now;
    co_await clock.sleep_until(next);
  }
}

void apply_clipboard(const InputShared& input, clipboard::ClipboardShared& record, std::string text) {
  if (!input.clipboard_allowed.load()) return;
  std::lock_guard lock(record.mutex);
  if (auto written = clipboard::set_clipboard_text(record, std::move(text)); !written) {
    log::warn(kEngineTarget, "clipboard not applied", {log::display("error", written.error().text())});
  }
}

}  // namespace zelk::session
