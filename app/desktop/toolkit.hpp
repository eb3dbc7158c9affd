// The window toolkit as the desktop interface sees it: windows, controls,
// timers, the tray icon with its menu and balloons, message boxes, the
// cross-thread wake-up and the clipboard. Three sides implement it: Win32 (the
// product), GTK 3 (so that the interface shows on Linux) and a recording
// toolkit for tests. Every position and size that crosses this seam is in
// device pixels: the interface scales its 96-DPI layout above it.
//
// Everything here is called on the UI thread only, except the function that
// `waker` returns, which any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace zelk::desktop {

// A window, control, timer, menu item or the tray icon; 0 is none.
using Control = std::uint32_t;
// A font made by the toolkit; 0 is the toolkit's default font.
using FontId = std::uint32_t;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Colour&, const Colour&) = default;
};

// Height is the character cell in device pixels.
struct FontSpec {
  std::string family;
  int height = 0;
  int weight = 400;
  friend bool operator==(const FontSpec&, const FontSpec&) = default;
};

enum class ControlKind : std::uint8_t { Label, Line, Button, CheckBox, Edit, History };

struct ControlSpec {
  ControlKind kind = ControlKind::Label;
  std::string text;
  Rect rect;  // device pixels in the window's client area
  FontId font = 0;
  bool top_aligned = false;             // labels: drawn from the top, else vertically centred
  std::optional<Colour> colour;         // labels and lines: background
  std::string cue;                      // edit boxes: shown while empty
  bool password = false;                // edit boxes: every character shown as U+25CF
  std::optional<std::size_t> limit;     // edit boxes: most UTF-16 units
  bool ellipsis = false;                // labels: one line, cut at a word with an ellipsis
  friend bool operator==(const ControlSpec&, const ControlSpec&) = default;
};

struct WindowSpec {
  std::string title;
  Rect rect;  // client size; the screen position unless centred
  bool centred = false;  // on the monitor nearest to it, whole monitor area
  bool topmost = false;
  bool tool = false;          // no taskbar button
  bool popup = false;         // no caption, no border
  bool minimize_box = false;
  bool icon = false;          // the application icon
  friend bool operator==(const WindowSpec&, const WindowSpec&) = default;
};

enum class EventKind : std::uint8_t {
  Click,        // buttons and check boxes alike
  TextChanged,  // an edit box
  Enter,        // pressed while the window has the focus
  Escape,
  // Enter or Space went down in the window (not its auto-repeat), before
  // the Enter event or the keyboard click that the key may lead to, which
  // can come as late as its release.
  KeyDown,
  Close,        // the close button or Alt+F4; the window stays (the handler decides)
  MenuItem,     // a tray menu item chosen
  TrayMenu,     // right click on the tray icon
  TrayLeftUp,   // left button released on the tray icon
  Timer,
  Wake,         // the cross-thread notice
};

struct ToolkitEvent {
  EventKind kind = EventKind::Click;
  Control control = 0;     // the control that raised it (the window for keys and close)
  bool by_keyboard = false;  // a click made with the keyboard (Space, Enter on a button)
  // How long before it was raised the event happened, by the input system's
  // own time stamp (KeyDown): a busy program takes a key in late, and the key
  // counts from when it went down.
  std::chrono::milliseconds age{0};
  friend bool operator==(const ToolkitEvent&, const ToolkitEvent&) = default;
};

using Handler = std::function<void(const ToolkitEvent&)>;

enum class BoxIcon : std::uint8_t { Error, Information, Warning };
enum class BoxButtons : std::uint8_t { Ok, YesNo };
enum class BoxAnswer : std::uint8_t { Ok, Yes, No, Closed };

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // Dots per inch of the screen (LOGPIXELSX).
  virtual int dpi() const = 0;

  virtual Result<FontId> create_font(const FontSpec& spec) = 0;
  // The font of every control built with font 0 from now on.
  virtual void set_default_font(FontId font) = 0;

  virtual Result<Control> create_window(const WindowSpec& spec) = 0;
  virtual Result<Control> create_control(Control window, const ControlSpec& spec) = 0;
  // A timer owned by `window`, not running; its ticks reach that window's handler.
  virtual Result<Control> create_timer(Control window, std::chrono::milliseconds interval) = 0;
  virtual void start_timer(Control timer) = 0;
  virtual void stop_timer(Control timer) = 0;
  // Every event of the window and of its controls (for the main window also
  // of the tray icon, its menu and the wake-up notice) reaches `handler`.
  virtual void set_handler(Control window, Handler handler) = 0;

  virtual void set_text(Control control, std::string_view text) = 0;  // also a window's title
  virtual std::string text(Control control) const = 0;
  // The number of characters (Unicode scalar values) in an edit box, with no
  // copy of its text left behind: what a password box may be asked at each
  // keystroke.
  virtual std::size_t text_length(Control edit) const = 0;
  // The text of an edit box, after which the box's own buffer is overwritten
  // and emptied: for a password, no copy is left behind.
  virtual SecretBuffer take_secret_text(Control edit) = 0;
  virtual void set_cue(Control edit, std::string_view cue) = 0;
  virtual void set_enabled(Control control, bool enabled) = 0;
  virtual bool enabled(Control control) const = 0;
  virtual void set_visible(Control control, bool visible) = 0;  // a window: hide or show as it is
  virtual bool visible(Control control) const = 0;
  virtual void set_checked(Control box, bool checked) = 0;
  virtual bool checked(Control box) const = 0;
  // Controls: place and size in the client area (once shown, where the toolkit
  // put it). Windows: screen position and client size.
  virtual void move(Control control, Rect rect) = 0;
  virtual Rect rect(Control control) const = 0;
  // Makes the window visible (restored when minimised), in the foreground
  // when `activate`, else without taking the focus.
  virtual void show_window(Control window, bool activate) = 0;
  virtual void focus(Control control) = 0;
  // A history box: its last line of text becomes the first visible line.
  virtual void scroll_to_end(Control history) = 0;

  // The tray icon with the application icon and `tip`, visible.
  virtual Result<Control> create_tray(Control owner, std::string_view tip) = 0;
  virtual void hide_tray() = 0;
  // Whether the desktop shows the tray icon. Without one the main window is
  // the only way back to the program (known once the loop runs).
  virtual bool has_tray() const = 0;
  virtual void balloon(std::string_view title, std::string_view text) = 0;
  virtual Result<Control> add_menu_item(std::string_view text, bool enabled) = 0;
  // Opens the tray menu at the pointer.
  virtual void popup_menu(Control owner) = 0;

  // Modal, owned by `owner`.
  virtual BoxAnswer message_box(Control owner, std::string_view title, std::string_view text, BoxIcon icon,
                                BoxButtons buttons) = 0;

  // A thread-safe function that wakes `window`'s handler with a Wake event
  // without waiting.
  virtual std::function<void()> waker(Control window) = 0;

  // The work area of the primary monitor, or none when it cannot be read.
  virtual std::optional<Rect> work_area() const = 0;
  virtual int screen_width() const = 0;
  // The whole rectangle of the monitor nearest to `window`.
  virtual Rect monitor_of(Control window) const = 0;

  virtual Result<void> set_clipboard_text(std::string_view text) = 0;

  // Runs the message loop until `quit`.
  virtual void run() = 0;
  virtual void quit() = 0;
};

}  // namespace zelk::desktop
