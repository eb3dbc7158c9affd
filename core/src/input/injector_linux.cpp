// The Linux side of the injector's sink: the records are played on the X
// server named by DISPLAY through XTest. Absolute moves are turned back into
// pixels of the virtual desktop (the monitors' bounding rectangle, as on
// Windows), wheel values into clicks of buttons 4 to 7 (120 units a click,
// the rest carried to the next record), scan codes into evdev key codes
// and X key codes (evdev + 8), and Unicode units into a press of a spare key
// code mapped to the character's keysym for the occasion.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "capture/x11_linux.hpp"
#include "input/injector.hpp"
#include "media/display.hpp"

// Last: Xlib's macros would clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace zelk::input {
namespace {

namespace x11 = capture::x11;

// Set-1 make codes (extended or not) to Linux evdev key codes.
std::optional<unsigned> evdev_code(std::uint16_t scan, bool extended) {
  if (!extended) {
    if (scan >= 0x01 && scan <= 0x53) return scan;  // evdev numbers these keys as set 1 does
    switch (scan) {
      case 0x56: return 86;   // KEY_102ND
      case 0x57: return 87;   // KEY_F11
      case 0x58: return 88;   // KEY_F12
      case 0x59: return 117;  // KEY_KPEQUAL
      case 0x70: return 93;   // KEY_KATAKANAHIRAGANA
      case 0x71: return 123;  // KEY_HANJA
      case 0x72: return 122;  // KEY_HANGEUL
      case 0x73: return 89;   // KEY_RO
      case 0x76: return 194;  // KEY_F24
      case 0x79: return 92;   // KEY_HENKAN
      case 0x7B: return 94;   // KEY_MUHENKAN
      case 0x7D: return 124;  // KEY_YEN
      case 0x7E: return 95;   // KEY_KPJPCOMMA
      default: break;
    }
    if (scan >= 0x64 && scan <= 0x6E) return 183 + (scan - 0x64);  // KEY_F13 to KEY_F23
    return std::nullopt;
  }
  switch (scan) {
    case 0x10: return 165;  // KEY_PREVIOUSSONG
    case 0x19: return 163;  // KEY_NEXTSONG
    case 0x1C: return 96;   // KEY_KPENTER
    case 0x1D: return 97;   // KEY_RIGHTCTRL
    case 0x20: return 113;  // KEY_MUTE
    case 0x21: return 140;  // KEY_CALC
    case 0x22: return 164;  // KEY_PLAYPAUSE
    case 0x24: return 166;  // KEY_STOPCD
    case 0x2E: return 114;  // KEY_VOLUMEDOWN
    case 0x30: return 115;  // KEY_VOLUMEUP
    case 0x32: return 172;  // KEY_HOMEPAGE
    case 0x35: return 98;   // KEY_KPSLASH
    case 0x37: return 99;   // KEY_SYSRQ
    case 0x38: return 100;  // KEY_RIGHTALT
    case 0x47: return 102;  // KEY_HOME
    case 0x48: return 103;  // KEY_UP
    case 0x49: return 104;  // KEY_PAGEUP
    case 0x4B: return 105;  // KEY_LEFT
    case 0x4D: return 106;  // KEY_RIGHT
    case 0x4F: return 107;  // KEY_END
    case 0x50: return 108;  // KEY_DOWN
    case 0x51: return 109;  // KEY_PAGEDOWN
    case 0x52: return 110;  // KEY_INSERT
    case 0x53: return 111;  // KEY_DELETE
    case 0x5B: return 125;  // KEY_LEFTMETA
    case 0x5C: return 126;  // KEY_RIGHTMETA
    case 0x5D: return 127;  // KEY_COMPOSE
    case 0x5E: return 116;  // KEY_POWER
    case 0x5F: return 142;  // KEY_SLEEP
    case 0x63: return 143;  // KEY_WAKEUP
    case 0x65: return 217;  // KEY_SEARCH
    case 0x66: return 156;  // KEY_BOOKMARKS
    case 0x67: return 173;  // KEY_REFRESH
    case 0x68: return 128;  // KEY_STOP
    case 0x69: return 159;  // KEY_FORWARD
    case 0x6A: return 158;  // KEY_BACK
    case 0x6B: return 157;  // KEY_COMPUTER
    case 0x6C: return 155;  // KEY_MAIL
    case 0x6D: return 226;  // KEY_MEDIA
    default: return std::nullopt;
  }
}

constexpr unsigned kEvdevPause = 119;
constexpr unsigned kEvdevToX = 8;

// The keysym that types a character.
KeySym keysym_for(char32_t c) {
  switch (c) {
    case 0x08: return 0xFF08;  // BackSpace
    case 0x09: return 0xFF09;  // Tab
    case 0x0A:
    case 0x0D: return 0xFF0D;  // Return
    case 0x1B: return 0xFF1B;  // Escape
    default: break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 | c;
}

InjectError x_failure(const std::string& what) {
  return InjectError::System{x11::kXFailure, fmt::format("{} (0x{:08X})", what, x11::kXFailure)};
}

// One connection for every input thread of the process, reopened when its
// server went away or DISPLAY names another. Guarded by `mutex_`.
//
// A connection whose server went away is closed at once, by the thread that
// found it out: Xlib leaves such a display locked to that thread for good, so
// the same close from any other thread (the next input thread, or the exit's
// destructor) would wait forever.
class XTestSink final : public InputSink {
 public:
  ~XTestSink() override {
    std::lock_guard lock(mutex_);
    drop_connection();
  }

  Result<void, InjectError> send(std::span<const InputRecord> records) override {
    std::lock_guard lock(mutex_);
    auto ready = connect();
    if (!ready) return fail(std::move(ready.error()));
    const CloseIfGone close_if_gone{*this};
    Display* d = connection_->display();
    x11::ErrorTrap trap(*connection_);
    for (const auto& record : records) {
      if (const auto* m = std::get_if<MouseRecord>(&record)) {
        play_mouse(d, *m);
      } else if (auto played = play_key(d, std::get<KeyboardRecord>(record)); !played) {
        return played;
      }
    }
    if (auto checked = trap.check("XTest input"); !checked) return fail(x_failure(checked.error().text()));
    return {};
  }

  std::optional<Point> cursor_pos() override {
    std::lock_guard lock(mutex_);
    if (!connect()) return std::nullopt;
    const CloseIfGone close_if_gone{*this};
    const auto at = x11::query_pointer(*connection_);
    if (!at) return std::nullopt;
    return Point{at->x, at->y};
  }

 private:
  // Closes the connection on leaving a call that found its server gone.
  struct CloseIfGone {
    XTestSink& sink;
    ~CloseIfGone() {
      if (sink.connection_ && sink.connection_->broken()) sink.drop_connection();
    }
  };

  Result<void, InjectError> connect() {
    const char* env = std::getenv("DISPLAY");
    const std::string name = env ? env : "";
    if (connection_ && name == display_name_) {
      // Reading what waits (mapping changes) also notices a server that has
      // gone since the last call, which then marks the connection broken.
      Display* d = connection_->display();
      while (!connection_->broken() && XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
      }
      if (!connection_->broken()) return {};
    }
    drop_connection();
    auto opened = x11::Connection::open();
    if (!opened) return fail(x_failure(opened.error().text()));
    int event = 0, error = 0, major = 0, minor = 0;
    if (const auto extensions = x11::lock_extensions();
        !XTestQueryExtension(opened->display(), &event, &error, &major, &minor)) {
      return fail(x_failure("the X server has no XTest extension"));
    }
    connection_.emplace(std::move(*opened));
    display_name_ = name;
    find_spare_keycodes();
    return {};
  }

  void drop_connection() {
    if (!connection_) return;
    if (!connection_->broken()) {
      // The spare keys go back to having no symbol.
      for (auto& [code, sym] : spare_) {
        if (sym == NoSymbol) continue;
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(connection_->display(), code, 2, none, 1);
      }
      XSync(connection_->display(), False);
    }
    connection_.reset();
    desk_.reset();
    spare_.clear();
  }

  void find_spare_keycodes() {
    Display* d = connection_->display();
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* map = XGetKeyboardMapping(d, static_cast<::KeyCode>(min), max - min + 1, &per);
    if (!map) return;
    for (int code = max; code >= min && spare_.size() < 16; --code) {
      const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - min) * per;
      if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; })) {
        spare_.emplace_back(static_cast<::KeyCode>(code), NoSymbol);
      }
    }
    XFree(map);
  }

  void play_mouse(Display* d, const MouseRecord& m) {
    if (m.flags & flags::kMove) {
      // Undo the normalisation over the virtual desktop: the monitors'
      // bounding rectangle, which may be smaller than the root window.
      const media::DesktopRect desk = virtual_desktop(d);
      const auto span = [](std::uint32_t length) { return std::max<std::int64_t>(std::int64_t{length} - 1, 1); };
      const auto x = desk.x + std::clamp<std::int64_t>(m.dx, 0, 65535) * span(desk.width) / 65535;
      const auto y = desk.y + std::clamp<std::int64_t>(m.dy, 0, 65535) * span(desk.height) / 65535;
      XTestFakeMotionEvent(d, DefaultScreen(d), static_cast<int>(x), static_cast<int>(y), CurrentTime);
    }
    const auto button = [&](unsigned b, bool down) { XTestFakeButtonEvent(d, b, down ? True : False, CurrentTime); };
    if (m.flags & flags::kLeftDown) button(1, true);
    if (m.flags & flags::kLeftUp) button(1, false);
    if (m.flags & flags::kMiddleDown) button(2, true);
    if (m.flags & flags::kMiddleUp) button(2, false);
    if (m.flags & flags::kRightDown) button(3, true);
    if (m.flags & flags::kRightUp) button(3, false);
    const unsigned extra = m.mouse_data == flags::kXButton2 ? 9 : 8;
    if (m.flags & flags::kXDown) button(extra, true);
    if (m.flags & flags::kXUp) button(extra, false);
    if (m.flags & flags::kWheel) turn(d, vertical_rest_, static_cast<std::int32_t>(m.mouse_data), 4, 5);
    if (m.flags & flags::kHWheel) turn(d, horizontal_rest_, static_cast<std::int32_t>(m.mouse_data), 7, 6);
  }

  // The RandR monitors' bounding rectangle, as the monitor list gives it;
  // the root window when the server names no monitor. The list is a round
  // trip to the server and moves come many times a second, so it is asked
  // again at most once a second (the engine's own monitor list lags as much).
  media::DesktopRect virtual_desktop(Display* d) {
    const auto now = std::chrono::steady_clock::now();
    if (desk_ && now - desk_read_at_ < std::chrono::seconds(1)) return *desk_;
    desk_read_at_ = now;
    if (auto monitors = x11::randr_monitors(*connection_); monitors && !monitors->empty()) {
      const auto bounds = media::bounding_rect(*monitors);
      if (bounds.width > 0 && bounds.height > 0) return *(desk_ = bounds);
    }
    desk_ = media::DesktopRect{0, 0, static_cast<std::uint32_t>(DisplayWidth(d, DefaultScreen(d))),
                               static_cast<std::uint32_t>(DisplayHeight(d, DefaultScreen(d)))};
    return *desk_;
  }

  // One click of `positive` or `negative` per 120 units; the rest waits for
  // the next turn in the same direction.
  static void turn(Display* d, std::int32_t& rest, std::int32_t value, unsigned positive, unsigned negative) {
    if ((rest > 0 && value < 0) || (rest < 0 && value > 0)) rest = 0;
    rest += value;
    while (rest >= 120 || rest <= -120) {
      const unsigned b = rest > 0 ? positive : negative;
      XTestFakeButtonEvent(d, b, True, CurrentTime);
      XTestFakeButtonEvent(d, b, False, CurrentTime);
      rest += rest > 0 ? -120 : 120;
    }
  }

  Result<void, InjectError> play_key(Display* d, const KeyboardRecord& k) {
    const bool down = (k.flags & flags::kKeyUp) == 0;
    if (k.flags & flags::kUnicode) return play_unit(d, static_cast<char16_t>(k.scan), down);
    std::optional<unsigned> evdev;
    if (k.vk == flags::kVkPause) {
      evdev = kEvdevPause;
    } else if (k.flags & flags::kScancode) {
      evdev = evdev_code(k.scan, (k.flags & flags::kExtendedKey) != 0);
    }
    if (!evdev) return fail(x_failure(fmt::format("no X key for scan code 0x{:02X}", k.scan)));
    XTestFakeKeyEvent(d, *evdev + kEvdevToX, down ? True : False, CurrentTime);
    return {};
  }

  Result<void, InjectError> play_unit(Display* d, char16_t unit, bool down) {
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (down) high_surrogate_ = unit;
      return {};
    }
    char32_t c = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!high_surrogate_) return {};
      c = 0x10000 + ((static_cast<char32_t>(*high_surrogate_) - 0xD800) << 10) + (unit - 0xDC00);
      if (!down) high_surrogate_.reset();
    }
    auto code = keycode_for(d, keysym_for(c));
    if (!code) return fail(x_failure("no spare X key code to type with"));
    XTestFakeKeyEvent(d, *code, down ? True : False, CurrentTime);
    return {};
  }

  // A spare key code mapped to the keysym: one that has it already, else the
  // next in turn. Several are used in turn so that a client still reading the
  // previous character's mapping finds it unchanged.
  std::optional<::KeyCode> keycode_for(Display* d, KeySym sym) {
    if (spare_.empty()) return std::nullopt;
    for (const auto& [code, mapped] : spare_) {
      if (mapped == sym) return code;
    }
    auto& [code, mapped] = spare_[next_spare_++ % spare_.size()];
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(d, code, 2, syms, 1);
    XSync(d, False);
    mapped = sym;
    return code;
  }

  std::mutex mutex_;  // guards everything below
  std::optional<x11::Connection> connection_;
  std::string display_name_;
  std::optional<media::DesktopRect> desk_;  // the virtual desktop, as last read
  std::chrono::steady_clock::time_point desk_read_at_;
  std::vector<std::pair<::KeyCode, KeySym>> spare_;
  std::size_t next_spare_ = 0;
  std::int32_t vertical_rest_ = 0;
  std::int32_t horizontal_rest_ = 0;
  std::optional<char16_t> high_surrogate_;
};

}  // namespace

InputSink& system_input_sink() {
  static XTestSink sink;
  return sink;
}

}  // namespace zelk::input
