// The injector: one viewer input event becomes the system's input records
// (the fields of Windows' INPUT structure), all handed to the system in one
// call. The records are built here on every system; the sink that takes them
// is the platform's (SendInput on Windows, XTest on Linux).
#pragma once

#include <cstdint>
#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "input/event.hpp"
#include "media/display.hpp"

namespace zelk::input {

// A rectangle in desktop pixels: a monitor or the whole virtual desktop (the
// monitor list's own rectangle, so that its bounding rectangle serves as is).
using PixelRect = media::DesktopRect;

// What a pointer move refers to: its monitor and the virtual desktop.
struct TargetPair {
  PixelRect monitor;
  PixelRect desktop;
  friend bool operator==(const TargetPair&, const TargetPair&) = default;
};

// A desktop pixel.
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Carried in `extra_info` of every record the host injects, so that the
// owner-input watch can tell the host's input from the owner's.
inline constexpr std::uint32_t kInjectedInputMarker = 0x5A454C4B;  // "ZELK"

// Flags of the records, as the system names them.
namespace flags {
inline constexpr std::uint32_t kMove = 0x0001;
inline constexpr std::uint32_t kLeftDown = 0x0002;
inline constexpr std::uint32_t kLeftUp = 0x0004;
inline constexpr std::uint32_t kRightDown = 0x0008;
inline constexpr std::uint32_t kRightUp = 0x0010;
inline constexpr std::uint32_t kMiddleDown = 0x0020;
inline constexpr std::uint32_t kMiddleUp = 0x0040;
inline constexpr std::uint32_t kXDown = 0x0080;
inline constexpr std::uint32_t kXUp = 0x0100;
inline constexpr std::uint32_t kWheel = 0x0800;
inline constexpr std::uint32_t kHWheel = 0x1000;
inline constexpr std::uint32_t kVirtualDesk = 0x4000;
inline constexpr std::uint32_t kAbsolute = 0x8000;
inline constexpr std::uint32_t kAbsoluteMove = kMove | kVirtualDesk | kAbsolute;  // 0xC001

inline constexpr std::uint32_t kExtendedKey = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kUnicode = 0x0004;
inline constexpr std::uint32_t kScancode = 0x0008;

inline constexpr std::uint32_t kXButton1 = 1;
inline constexpr std::uint32_t kXButton2 = 2;
inline constexpr std::uint16_t kVkPause = 0x13;
}  // namespace flags

struct MouseRecord {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t mouse_data = 0;  // a signed wheel value, stored as the system stores it
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = kInjectedInputMarker;
  friend bool operator==(const MouseRecord&, const MouseRecord&) = default;
};
struct KeyboardRecord {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = kInjectedInputMarker;
  friend bool operator==(const KeyboardRecord&, const KeyboardRecord&) = default;
};
using InputRecord = std::variant<MouseRecord, KeyboardRecord>;

// The failure of one injection.
class InjectError {
 public:
  // A key name the key map does not know, as received.
  struct UnknownKey {
    std::string code;
    friend bool operator==(const UnknownKey&, const UnknownKey&) = default;
  };
  // The system took fewer records than given.
  // `text` is the system's message and the code, "... (0x80070005)".
  struct System {
    std::uint32_t code = 0;
    std::string text;
    friend bool operator==(const System&, const System&) = default;
  };

  InjectError(UnknownKey e) : detail_(std::move(e)) {}  // NOLINT: a variant converts
  InjectError(System e) : detail_(std::move(e)) {}      // NOLINT

  const std::variant<UnknownKey, System>& detail() const { return detail_; }
  // "no scancode for key {}", or the system error's text.
  std::string text() const;
  friend bool operator==(const InjectError&, const InjectError&) = default;

 private:
  std::variant<UnknownKey, System> detail_;
};

// Where injected records go. The platform's sink is `system_input_sink`;
// tests record the records. Used by one input thread at a time per instance
// of a recording sink; the system sink may be used by several threads.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // Inserts the records in order, all in one call; fails when the system took
  // fewer than given (those taken stay taken).
  virtual Result<void, InjectError> send(std::span<const InputRecord> records) = 0;
  // Where the real pointer is; nothing when that cannot be read.
  virtual std::optional<Point> cursor_pos() = 0;
};

// SendInput and GetCursorPos on Windows; XTest on the X server named by
// DISPLAY on Linux (input_sink_linux.cpp).
InputSink& system_input_sink();

// A key's record fields from the key map: "Pause" by its virtual key, then the
// plain scan codes, then the extended ones. Nothing for a name in none.
struct KeyCode {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  bool extended = false;
  friend bool operator==(const KeyCode&, const KeyCode&) = default;
};
std::optional<KeyCode> key_code(std::string_view code);

// The two scan-code tables, in their order (for tests and the X side).
struct KeyRow {
  std::string_view code;
  std::uint16_t scan;
};
std::span<const KeyRow> plain_key_table();
std::span<const KeyRow> extended_key_table();

// The pixel a coordinate of 0 to 65535 lands on across `length` pixels from `origin`.
std::int32_t pixel_on(std::int32_t origin, std::uint32_t length, std::uint16_t coordinate);
// A pixel made absolute over the virtual desktop's span: 0 to 65535.
std::int32_t normalise(std::int32_t pixel, std::int32_t origin, std::uint32_t length);
// The pixel of a move on its monitor.
Point move_pixel(const host::MouseMove& move, const PixelRect& monitor);
// The absolute move record to a desktop pixel.
MouseRecord move_record(Point pixel, const PixelRect& desktop);

// Two keyboard records (press, release) per UTF-16 unit of a text, in
// order, made as they are read. Owns the text's units.
class TextKeyInputs {
 public:
  class iterator {
   public:
    using value_type = KeyboardRecord;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const std::u16string* units, std::size_t at) : units_(units), at_(at) {}
    KeyboardRecord operator*() const;
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      auto before = *this;
      ++at_;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

   private:
    const std::u16string* units_ = nullptr;
    std::size_t at_ = 0;
  };

  explicit TextKeyInputs(std::u16string units) : units_(std::move(units)) {}
  iterator begin() const { return {&units_, 0}; }
  iterator end() const { return {&units_, units_.size() * 2}; }
  std::size_t size() const { return units_.size() * 2; }

 private:
  std::u16string units_;
};

// A text's key records; a character above U+FFFF goes as its surrogate pair.
TextKeyInputs text_to_key_inputs(std::string_view utf8);

// The records of one event, in the order they are sent; an unknown key fails.
Result<std::vector<InputRecord>, InjectError> build_records(const host::InputEvent& event,
                                                            const TargetPair& target);

// Builds the event's records and sends them in one call; an event without
// records succeeds without calling the sink.
Result<void, InjectError> inject_input(const host::InputEvent& event, const TargetPair& target,
                                       InputSink& sink = system_input_sink());

}  // namespace zelk::input
