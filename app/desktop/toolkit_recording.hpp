// A toolkit without a display: it keeps every window and control with its
// text, place, size, font and states, so that tests check them exactly and
// raise events as a person would.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "desktop/toolkit.hpp"

namespace zelk::desktop {

// UI thread only, except `waker`'s functions and `wait_for_wakes`.
class RecordingToolkit final : public Toolkit {
 public:
  struct Item {
    bool window = false;
    WindowSpec window_spec;
    ControlSpec control_spec;
    Control parent = 0;
    std::string text;
    std::string cue;
    bool enabled = true;
    bool visible = true;
    bool checked = false;
    bool focused = false;
    bool activated = false;  // last shown in the foreground
    Rect rect;
    std::chrono::milliseconds interval{0};
    bool timer = false;
    bool running = false;
    std::size_t scrolls = 0;
    bool menu_item = false;
  };
  struct Box {
    std::string title;
    std::string text;
    BoxIcon icon;
    BoxButtons buttons;
  };
  struct Balloon {
    std::string title;
    std::string text;
    friend bool operator==(const Balloon&, const Balloon&) = default;
  };

  explicit RecordingToolkit(int dpi = 96) : dpi_(dpi) {}

  int dpi() const override { return dpi_; }
  Result<FontId> create_font(const FontSpec& spec) override;
  void set_default_font(FontId font) override { default_font_ = font; }
  Result<Control> create_window(const WindowSpec& spec) override;
  Result<Control> create_control(Control window, const ControlSpec& spec) override;
  Result<Control> create_timer(Control window, std::chrono::milliseconds interval) override;
  void start_timer(Control timer) override { items_.at(timer).running = true; }
  void stop_timer(Control timer) override { items_.at(timer).running = false; }
  void set_handler(Control window, Handler handler) override { handlers_[window] = std::move(handler); }
  void set_text(Control control, std::string_view text) override { items_.at(control).text = std::string(text); }
  std::string text(Control control) const override {
    ++texts_read_[control];
    return items_.at(control).text;
  }
  std::size_t text_length(Control edit) const override;
  SecretBuffer take_secret_text(Control edit) override;
  void set_cue(Control edit, std::string_view cue) override { items_.at(edit).cue = std::string(cue); }
  void set_enabled(Control control, bool enabled) override;
  bool enabled(Control control) const override { return items_.at(control).enabled; }
  void set_visible(Control control, bool visible) override { items_.at(control).visible = visible; }
  bool visible(Control control) const override { return items_.at(control).visible; }
  void set_checked(Control box, bool checked) override { items_.at(box).checked = checked; }
  bool checked(Control box) const override { return items_.at(box).checked; }
  void move(Control control, Rect rect) override { items_.at(control).rect = rect; }
  Rect rect(Control control) const override { return items_.at(control).rect; }
  void show_window(Control window, bool activate) override;
  void focus(Control control) override;
  void scroll_to_end(Control history) override { ++items_.at(history).scrolls; }
  Result<Control> create_tray(Control owner, std::string_view tip) override;
  void hide_tray() override { tray_visible_ = false; }
  bool has_tray() const override { return tray_exists_; }
  void balloon(std::string_view title, std::string_view text) override {
    balloons_.push_back(Balloon{std::string(title), std::string(text)});
  }
  Result<Control> add_menu_item(std::string_view text, bool enabled) override;
  void popup_menu(Control) override { ++menus_opened_; }
  BoxAnswer message_box(Control owner, std::string_view title, std::string_view text, BoxIcon icon,
                        BoxButtons buttons) override;
  std::function<void()> waker(Control window) override;
  std::optional<Rect> work_area() const override { return work_area_; }
  int screen_width() const override { return screen_width_; }
  Rect monitor_of(Control) const override { return monitor_; }
  Result<void> set_clipboard_text(std::string_view text) override {
    clipboard_ = std::string(text);
    return {};
  }
  void run() override {}
  void quit() override { quit_ = true; }

  // --- For tests ---
  const Item& item(Control control) const { return items_.at(control); }
  const FontSpec& font(FontId id) const { return fonts_.at(id); }
  FontId default_font() const { return default_font_; }
  // Raises an event at the window `window`'s handler.
  void raise(Control window, ToolkitEvent event);
  // Clicks a button or check box (an automatic check box flips first).
  void click(Control control, bool by_keyboard = false);
  void type(Control edit, std::string_view text);  // replaces the text, then TextChanged
  void key(Control window, EventKind kind, std::chrono::milliseconds age = {}) {
    raise(window, ToolkitEvent{kind, window, false, age});
  }
  void tick(Control timer) { raise(items_.at(timer).parent, ToolkitEvent{EventKind::Timer, timer, false}); }
  // Waits (a real wait: other threads push) until at least `count` wakes
  // have been posted in all, then delivers every pending Wake.
  bool wait_for_wakes(std::size_t count);
  std::size_t wakes() const { return wakes_.load(); }
  void answer_boxes_with(BoxAnswer answer) { box_answer_ = answer; }
  const std::vector<Box>& boxes() const { return boxes_; }
  const std::vector<Balloon>& balloons() const { return balloons_; }
  bool tray_visible() const { return tray_visible_; }
  // A desktop without a tray, as GTK finds on a bare X server.
  void set_no_tray() { tray_exists_ = false; }
  bool quit_called() const { return quit_; }
  const std::optional<std::string>& clipboard() const { return clipboard_; }
  // Every secret text the box held, as it was wiped.
  std::size_t secrets_taken() const { return secrets_taken_; }
  void set_work_area(std::optional<Rect> area) { work_area_ = area; }
  void set_screen_width(int width) { screen_width_ = width; }
  void set_monitor(Rect monitor) { monitor_ = monitor; }
  Control focused() const { return focused_; }
  // How often the program read a control's whole text.
  std::size_t texts_read(Control control) const {
    auto found = texts_read_.find(control);
    return found == texts_read_.end() ? 0 : found->second;
  }
  std::vector<Control> children(Control window) const;

 private:
  Control add(Item item);

  int dpi_;
  Control next_ = 1;
  std::map<Control, Item> items_;
  std::map<FontId, FontSpec> fonts_;
  FontId default_font_ = 0;
  std::map<Control, Handler> handlers_;
  Control tray_owner_ = 0;
  bool tray_visible_ = false;
  bool tray_exists_ = true;
  std::vector<Balloon> balloons_;
  std::size_t menus_opened_ = 0;
  std::vector<Box> boxes_;
  BoxAnswer box_answer_ = BoxAnswer::Ok;
  std::optional<Rect> work_area_ = Rect{0, 0, 1920, 1040};
  int screen_width_ = 1920;
  Rect monitor_{0, 0, 1920, 1080};
  std::optional<std::string> clipboard_;
  std::atomic<bool> quit_{false};
  std::size_t secrets_taken_ = 0;
  Control focused_ = 0;
  mutable std::map<Control, std::size_t> texts_read_;

  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  std::atomic<std::size_t> wakes_{0};
  std::size_t delivered_ = 0;
  std::map<Control, std::size_t> wake_targets_;  // window → wakes posted for it, under wake_mutex_
};

}  // namespace zelk::desktop
