// The viewer's input events as they arrive on the "input" data channel: one
// JSON object tagged by "type" per message, with its strict reader and a
// writer (for tests, the fuzzer and test viewers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "json/errors.hpp"

namespace zelk::host {

// In this order: back is the first extra button, forward the second.
enum class PointerButton : std::uint8_t { Left, Middle, Right, Back, Forward };

std::string_view pointer_button_name(PointerButton button);

// The viewer's pointer is at (x, y) on monitor `screen`; 0 is the monitor's
// first pixel column (row), 65535 its last.
struct MouseMove {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint32_t screen = 0;
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
struct MouseButton {
  PointerButton button = PointerButton::Left;
  bool down = false;
  friend bool operator==(const MouseButton&, const MouseButton&) = default;
};
// 100 units are one notch.
struct Wheel {
  std::int16_t dx = 0;
  std::int16_t dy = 0;
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
// A physical key by its W3C `KeyboardEvent.code` name.
struct Key {
  std::string code;
  bool down = false;
  friend bool operator==(const Key&, const Key&) = default;
};
// Text typed literally, character by character.
struct Text {
  std::string utf8;
  friend bool operator==(const Text&, const Text&) = default;
};

// One viewer input event; a plain value, moved from the channel task to the
// input thread.
using InputEvent = std::variant<MouseMove, MouseButton, Wheel, Key, Text>;

// "mouse_move", "mouse_button", "wheel", "key", "text".
std::string_view input_event_type(const InputEvent& event);

// Reads one message: exactly one JSON object tagged by "type" (anywhere among
// its members; others are skipped), every member of the kind present once and
// in range, nesting at most 127 deep. Also takes the array form
// ["mouse_move", x, y, screen] and a button written as {"left": null}. The
// error names the fault and its line and column.
Result<InputEvent, json::Error> parse_input_event(std::string_view bytes);

// The object form, members in table order.
std::string input_event_text(const InputEvent& event);

}  // namespace zelk::host
