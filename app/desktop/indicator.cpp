// The connection indicator: the viewer, the link, the four grants, and the
// buttons that send a file, open the chat, end the session or fold the bar.
#include <fmt/format.h>

#include "desktop/app.hpp"

namespace zelk::desktop {
namespace {

// Geometry for one bar state in logical pixels. In both shapes the 34-wide collapse button ends 10
// pixels short of the right edge (858+34 = 892 of 902, 276+34 = 310 of 320).
struct BarShape {
  int width;
  int collapse_x;
  std::string_view collapse_text;
};
constexpr BarShape kExpanded{902, 858, "−"};
constexpr BarShape kCollapsed{320, 276, "+"};
// Shared by both shapes; the bottom frame line at y 43 is the bar's last row.
constexpr int kBarHeight = 44;

}  // namespace

// Unfolds a collapsed bar first so every toggle is visible, then copies the session's grants into
// the four toggles.
void App::show_session(std::string_view peer, const session::Grants& grants, bool up) {
  Indicator& i = indicator_;
  i.peer = group_id_in_threes(peer);
  if (i.collapsed) set_collapsed(false);
  toolkit_.set_checked(i.input_toggle, grants.input);
  toolkit_.set_checked(i.clipboard_toggle, grants.clipboard);
  toolkit_.set_checked(i.audio_toggle, grants.audio);
  toolkit_.set_checked(i.files_toggle, grants.files);
  // This enable holds only for a moment: set_link below also requires the link to be up.
  toolkit_.set_enabled(i.send_file_button, grants.files);
  set_link(up);
  toolkit_.show_window(i.window, false);
}

void App::set_link(bool up) {
  const Indicator& i = indicator_;
  toolkit_.set_text(i.status_label, fmt::format("{} · {}", up ? "● Connected" : "○ Reconnecting", i.peer));
  // Send file needs both a live link and the files toggle, so it stays disabled while reconnecting
  // whatever the toggle shows.
  toolkit_.set_enabled(i.send_file_button, up && toolkit_.checked(i.files_toggle));
}

void App::set_collapsed(bool collapsed) {
  Indicator& i = indicator_;
  i.collapsed = collapsed;
  for (Control c : {i.input_toggle, i.clipboard_toggle, i.audio_toggle, i.files_toggle, i.send_file_button,
                    i.chat_button, i.end_button}) {
    toolkit_.set_visible(c, !collapsed);
  }
  const BarShape& shape = collapsed ? kCollapsed : kExpanded;
  const int dpi = toolkit_.dpi();
  toolkit_.move(i.collapse_button, scale(Rect{shape.collapse_x, 8, 34, 28}, dpi));
  toolkit_.set_text(i.collapse_button, shape.collapse_text);
  const Rect bar = toolkit_.rect(i.window);
  toolkit_.move(i.frame_top, scale(Rect{0, 0, shape.width, 1}, dpi));
  toolkit_.move(i.frame_bottom, scale(Rect{0, 43, shape.width, 1}, dpi));
  toolkit_.move(i.frame_right, scale(Rect{shape.width - 1, 0, 1, kBarHeight}, dpi));
  // Keep the whole bar on its monitor; collapsing keeps its left edge.
  const Rect monitor = toolkit_.monitor_of(i.window);
  // The clamp works in logical units: the monitor edges and the bar's position are unscaled, the
  // logical bar size is subtracted, and the result is scaled back. At 144 dpi on a monitor 2880
  // device pixels wide from x 0, right is 1920, so an expanded bar's x is held at or below 1018.
  const int left = unscale(monitor.x, dpi);
  const int top = unscale(monitor.y, dpi);
  // The sum is done in long long so that a monitor near the int limit cannot overflow before
  // unscaling.
  const int right = unscale(static_cast<long long>(monitor.x) + monitor.width, dpi);
  const int bottom = unscale(static_cast<long long>(monitor.y) + monitor.height, dpi);
  int x = unscale(bar.x, dpi);
  int y = unscale(bar.y, dpi);
  // The max is applied after the min, so on a monitor narrower than the bar the left edge wins and
  // the bar overhangs on the right.
  x = std::max(left, std::min(x, right - shape.width));
  y = std::max(top, std::min(y, bottom - kBarHeight));
  toolkit_.move(i.window, Rect{scale(x, dpi), scale(y, dpi), scale(shape.width, dpi), scale(kBarHeight, dpi)});
}

void App::on_indicator_event(const ToolkitEvent& event) {
  if (event.kind != EventKind::Click) return;
  const Indicator& i = indicator_;
  const Control c = event.control;
  // Any toggle click reads back all four boxes, so Allow always carries the full grant set, not
  // only the grant that changed.
  if (c == i.input_toggle || c == i.clipboard_toggle || c == i.audio_toggle || c == i.files_toggle) {
    const session::Grants grants{toolkit_.checked(i.input_toggle), toolkit_.checked(i.clipboard_toggle),
                                 toolkit_.checked(i.audio_toggle), toolkit_.checked(i.files_toggle)};
    toolkit_.set_enabled(i.send_file_button, grants.files);
    send_command(*link_, session::command::Allow{grants});
  } else if (c == i.send_file_button) {
    start_picker();
  } else if (c == i.chat_button) {
    toolkit_.show_window(chat_.window, true);
    // Focus goes to the message box so typing can start at once.
    toolkit_.focus(chat_.message_box);
  } else if (c == i.end_button) {
    send_command(*link_, session::command::End{});
  } else if (c == i.collapse_button) {
    set_collapsed(!i.collapsed);
  }
}

}  // namespace zelk::desktop
