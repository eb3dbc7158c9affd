/*
 * Keeps every window, control, timer, tray entry and menu item as an Item in one map keyed by ids
 * handed out from 1, so 0 can mean "none" for parents, fonts and focus. The program's calls only
 * change these records. The test helpers click, type and tick change them as a user would and
 * route an event through raise to the handler set for the owning window. Wakes are the one
 * cross-thread path: wakers count posts under a mutex, and wait_for_wakes turns the counts into
 * Wake events on its own thread.
 */
#include "desktop/toolkit_recording.hpp"

#include "system/utf.hpp"

namespace zelk::desktop {

// Ids only grow, so the same id never names two items.
Control RecordingToolkit::add(Item item) {
  const Control id = next_++;
  items_.emplace(id, std::move(item));
  return id;
}

// The id is the count so far plus one, so the first font is 1 and 0 stays free to mean "use the
// default" in create_control.
Result<FontId> RecordingToolkit::create_font(const FontSpec& spec) {
  const FontId id = static_cast<FontId>(fonts_.size() + 1);
  fonts_.emplace(id, spec);
  return id;
}

Result<Control> RecordingToolkit::create_window(const WindowSpec& spec) {
  Item item;
  item.window = true;
  item.window_spec = spec;
  item.text = spec.title;
  // Windows start hidden until show_window, while other items keep the Item default of visible.
  item.visible = false;
  item.rect = spec.rect;
  // Centres on the fixed monitor_ rect: with the default 1920×1080 monitor and an 800×600 window,
  // x = 0 + (1920 − 800) / 2 = 560 and y = (1080 − 600) / 2 = 240.
  if (spec.centred) {
    item.rect.x = monitor_.x + (monitor_.width - spec.rect.width) / 2;
    item.rect.y = monitor_.y + (monitor_.height - spec.rect.height) / 2;
  }
  return add(std::move(item));
}

Result<Control> RecordingToolkit::create_control(Control window, const ControlSpec& spec) {
  Item item;
  item.parent = window;
  item.control_spec = spec;
  // A zero font is resolved at creation, so a later set_default_font leaves existing controls on
  // the font they got.
  if (item.control_spec.font == 0) item.control_spec.font = default_font_;
  item.text = spec.text;
  item.cue = spec.cue;
  item.rect = spec.rect;
  return add(std::move(item));
}

Result<Control> RecordingToolkit::create_timer(Control window, std::chrono::milliseconds interval) {
  Item item;
  item.parent = window;
  item.timer = true;
  item.interval = interval;
  return add(std::move(item));
}

std::size_t RecordingToolkit::text_length(Control edit) const {
  return system::utf::scalar_count(items_.at(edit).text);
}

// The SecretBuffer takes its copy first, then the stored bytes are overwritten and cleared, so the
// Item no longer holds the text; every call is counted, even on empty text.
SecretBuffer RecordingToolkit::take_secret_text(Control edit) {
  auto& text = items_.at(edit).text;
  SecretBuffer out(text);
  wipe(text.data(), text.size());
  text.clear();
  ++secrets_taken_;
  return out;
}

void RecordingToolkit::set_enabled(Control control, bool enabled) { items_.at(control).enabled = enabled; }

void RecordingToolkit::show_window(Control window, bool activate) {
  auto& item = items_.at(window);
  item.visible = true;
  item.activated = activate;
}

void RecordingToolkit::focus(Control control) {
  // focused_ is 0 before the first call, and no item has id 0, so at most one Item carries the
  // focused flag.
  if (focused_ != 0) items_.at(focused_).focused = false;
  focused_ = control;
  items_.at(control).focused = true;
}

Result<Control> RecordingToolkit::create_tray(Control owner, std::string_view tip) {
  // add_menu_item makes this owner the parent of each menu item, which is where click sends their
  // MenuItem events.
  tray_owner_ = owner;
  tray_visible_ = true;
  Item item;
  item.parent = owner;
  item.text = std::string(tip);
  return add(std::move(item));
}

Result<Control> RecordingToolkit::add_menu_item(std::string_view text, bool enabled) {
  Item item;
  item.parent = tray_owner_;
  item.text = std::string(text);
  item.enabled = enabled;
  item.menu_item = true;
  return add(std::move(item));
}

BoxAnswer RecordingToolkit::message_box(Control, std::string_view title, std::string_view text, BoxIcon icon,
                                        BoxButtons buttons) {
  boxes_.push_back(Box{std::string(title), std::string(text), icon, buttons});
  // Ok-only boxes answer Ok whatever answer_boxes_with set; the chosen answer applies only to
  // other button sets such as YesNo. Every box is recorded either way.
  if (buttons == BoxButtons::Ok) return BoxAnswer::Ok;
  return box_answer_;
}

std::function<void()> RecordingToolkit::waker(Control window) {
  // The function captures this, so it must not outlive the toolkit; it may run on any thread.
  return [this, window] {
    {
      std::lock_guard lock(wake_mutex_);
      ++wake_targets_[window];
      ++wakes_;
    }
    // Notifying after the lock is released lets the woken waiter take wake_mutex_ at once.
    wake_cv_.notify_all();
  };
}

bool RecordingToolkit::wait_for_wakes(std::size_t count) {
  std::map<Control, std::size_t> targets;
  {
    std::unique_lock lock(wake_mutex_);
    // count is compared with the total ever posted, not with those still pending, so a later call
    // needs a larger count to wait; after 30 seconds short of it the call returns false and
    // delivers nothing.
    if (!wake_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return wakes_.load() >= count; })) return false;
    // Taking the pending map under the lock and raising after release lets handlers and other
    // threads post new wakes without blocking on wake_mutex_.
    targets.swap(wake_targets_);
  }
  for (const auto& [window, n] : targets) {
    for (std::size_t i = 0; i < n; ++i) raise(window, ToolkitEvent{EventKind::Wake, window, false});
  }
  return true;
}

void RecordingToolkit::raise(Control window, ToolkitEvent event) {
  auto found = handlers_.find(window);
  if (found == handlers_.end()) return;
  // The copy keeps the running callable alive when it calls set_handler for its own window, which
  // would otherwise destroy it mid-call; windows with no handler drop the event.
  auto handler = found->second;  // a handler may replace itself
  handler(event);
}

void RecordingToolkit::click(Control control, bool by_keyboard) {
  auto& item = items_.at(control);
  // A disabled control swallows the click: no flip and no event.
  if (!item.enabled) return;
  if (item.control_spec.kind == ControlKind::CheckBox) item.checked = !item.checked;
  raise(item.parent, ToolkitEvent{item.menu_item ? EventKind::MenuItem : EventKind::Click, control, by_keyboard});
}

void RecordingToolkit::type(Control edit, std::string_view text) {
  auto& item = items_.at(edit);
  item.text = std::string(text);
  if (item.control_spec.limit) {
    // The control refuses what passes its limit (counted in UTF-16 units).
    std::size_t units = 0;
    std::size_t keep = 0;
    for (std::size_t i = 0; i < item.text.size();) {
      const unsigned char c = static_cast<unsigned char>(item.text[i]);
      // Length comes from the UTF-8 lead byte; a four-byte sequence is a surrogate pair in UTF-16
      // and counts as two units. With limit 3 and "ab" followed by a four-byte character, units
      // reach 4 there, keep stays 2 and the text becomes "ab".
      const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      units += len == 4 ? 2 : 1;
      if (units > *item.control_spec.limit) break;
      i += len;
      keep = i;
    }
    item.text.resize(keep);
  }
  // TextChanged is raised even when the text was cut or did not change.
  raise(item.parent, ToolkitEvent{EventKind::TextChanged, edit, false});
}

std::vector<Control> RecordingToolkit::children(Control window) const {
  std::vector<Control> out;
  for (const auto& [id, item] : items_) {
    // Menu items and the tray entry carry a parent, so they count as children; timers and windows
    // are left out.
    if (item.parent == window && !item.timer && !item.window) out.push_back(id);
  }
  return out;
}

}  // namespace zelk::desktop
