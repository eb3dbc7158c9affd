/*
 * Turns one viewer input event into the records an input sink sends, and hands them over.
 * build_records maps each kind: a move goes from the event's 0 to 65535 monitor coordinates to a
 * desktop pixel, then to normalised absolute coordinates over the whole desktop; buttons and
 * wheels become mouse records; keys are looked up by code name in two scancode tables; text
 * becomes a Unicode key down and up per UTF-16 unit. An unknown key code fails the whole event,
 * and an event that yields no records is not sent.
 */
#include "input/injector.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/variant.hpp"
#include "system/utf.hpp"

namespace zelk::input {
namespace {

// Set-1 make codes, as SendInput takes them with KEYEVENTF_SCANCODE.
constexpr std::array<KeyRow, 107> kPlainKeys = {{
    {"Escape", 0x01},         {"Digit1", 0x02},        {"Digit2", 0x03},       {"Digit3", 0x04},
    {"Digit4", 0x05},         {"Digit5", 0x06},        {"Digit6", 0x07},       {"Digit7", 0x08},
    {"Digit8", 0x09},         {"Digit9", 0x0A},        {"Digit0", 0x0B},       {"Minus", 0x0C},
    {"Equal", 0x0D},          {"Backspace", 0x0E},     {"Tab", 0x0F},          {"KeyQ", 0x10},
    {"KeyW", 0x11},           {"KeyE", 0x12},          {"KeyR", 0x13},         {"KeyT", 0x14},
    {"KeyY", 0x15},           {"KeyU", 0x16},          {"KeyI", 0x17},         {"KeyO", 0x18},
    {"KeyP", 0x19},           {"BracketLeft", 0x1A},   {"BracketRight", 0x1B}, {"Enter", 0x1C},
    {"ControlLeft", 0x1D},    {"KeyA", 0x1E},          {"KeyS", 0x1F},         {"KeyD", 0x20},
    {"KeyF", 0x21},           {"KeyG", 0x22},          {"KeyH", 0x23},         {"KeyJ", 0x24},
    {"KeyK", 0x25},           {"KeyL", 0x26},          {"Semicolon", 0x27},    {"Quote", 0x28},
    {"Backquote", 0x29},      {"ShiftLeft", 0x2A},     {"Backslash", 0x2B},    {"KeyZ", 0x2C},
    {"KeyX", 0x2D},           {"KeyC", 0x2E},          {"KeyV", 0x2F},         {"KeyB", 0x30},
    {"KeyN", 0x31},           {"KeyM", 0x32},          {"Comma", 0x33},        {"Period", 0x34},
    {"Slash", 0x35},          {"ShiftRight", 0x36},    {"NumpadMultiply", 0x37}, {"AltLeft", 0x38},
    {"Space", 0x39},          {"CapsLock", 0x3A},      {"F1", 0x3B},           {"F2", 0x3C},
    {"F3", 0x3D},             {"F4", 0x3E},            {"F5", 0x3F},           {"F6", 0x40},
    {"F7", 0x41},             {"F8", 0x42},            {"F9", 0x43},           {"F10", 0x44},
    {"NumLock", 0x45},        {"ScrollLock", 0x46},    {"Numpad7", 0x47},      {"Numpad8", 0x48},
    {"Numpad9", 0x49},        {"NumpadSubtract", 0x4A}, {"Numpad4", 0x4B},     {"Numpad5", 0x4C},
    {"Numpad6", 0x4D},        {"NumpadAdd", 0x4E},     {"Numpad1", 0x4F},      {"Numpad2", 0x50},
    {"Numpad3", 0x51},        {"Numpad0", 0x52},       {"NumpadDecimal", 0x53}, {"IntlBackslash", 0x56},
    {"F11", 0x57},            {"F12", 0x58},           {"NumpadEqual", 0x59},  {"F13", 0x64},
    {"F14", 0x65},            {"F15", 0x66},           {"F16", 0x67},          {"F17", 0x68},
    {"F18", 0x69},            {"F19", 0x6A},           {"F20", 0x6B},          {"F21", 0x6C},
    {"F22", 0x6D},            {"F23", 0x6E},           {"KanaMode", 0x70},     {"Lang2", 0x71},
    {"Lang1", 0x72},          {"IntlRo", 0x73},        {"F24", 0x76},          {"Convert", 0x79},
    {"NonConvert", 0x7B},     {"IntlYen", 0x7D},       {"NumpadComma", 0x7E},
}};

// Sent with KEYEVENTF_EXTENDEDKEY as well.
constexpr std::array<KeyRow, 39> kExtendedKeys = {{
    {"MediaTrackPrevious", 0x10}, {"MediaTrackNext", 0x19}, {"NumpadEnter", 0x1C},   {"ControlRight", 0x1D},
    {"AudioVolumeMute", 0x20},    {"LaunchApp2", 0x21},     {"MediaPlayPause", 0x22}, {"MediaStop", 0x24},
    {"AudioVolumeDown", 0x2E},    {"AudioVolumeUp", 0x30},  {"BrowserHome", 0x32},   {"NumpadDivide", 0x35},
    {"PrintScreen", 0x37},        {"AltRight", 0x38},       {"Home", 0x47},          {"ArrowUp", 0x48},
    {"PageUp", 0x49},             {"ArrowLeft", 0x4B},      {"ArrowRight", 0x4D},    {"End", 0x4F},
    {"ArrowDown", 0x50},          {"PageDown", 0x51},       {"Insert", 0x52},        {"Delete", 0x53},
    {"MetaLeft", 0x5B},           {"MetaRight", 0x5C},      {"ContextMenu", 0x5D},   {"Power", 0x5E},
    {"Sleep", 0x5F},              {"WakeUp", 0x63},         {"BrowserSearch", 0x65}, {"BrowserFavorites", 0x66},
    {"BrowserRefresh", 0x67},     {"BrowserStop", 0x68},    {"BrowserForward", 0x69}, {"BrowserBack", 0x6A},
    {"LaunchApp1", 0x6B},         {"LaunchMail", 0x6C},     {"MediaSelect", 0x6D},
}};

// Linear search by code name; the first matching row wins.
std::optional<std::uint16_t> find_scan(std::span<const KeyRow> table, std::string_view code) {
  const auto row = std::ranges::find(table, code, &KeyRow::code);
  if (row == table.end()) return std::nullopt;
  return row->scan;
}

// Back and Forward share the X-button flags and differ only in mouse_data.
MouseRecord button_record(const host::MouseButton& b) {
  using namespace flags;
  MouseRecord r;
  switch (b.button) {
    case host::PointerButton::Left: r.flags = b.down ? kLeftDown : kLeftUp; break;
    case host::PointerButton::Middle: r.flags = b.down ? kMiddleDown : kMiddleUp; break;
    case host::PointerButton::Right: r.flags = b.down ? kRightDown : kRightUp; break;
    case host::PointerButton::Back:
      r.flags = b.down ? kXDown : kXUp;
      r.mouse_data = kXButton1;
      break;
    case host::PointerButton::Forward:
      r.flags = b.down ? kXDown : kXUp;
      r.mouse_data = kXButton2;
      break;
  }
  return r;
}

// 100 units are one notch of 120; the division rounds toward zero.
MouseRecord wheel_record(std::int16_t value, std::uint32_t flag) {
  MouseRecord r;
  // Scaled before dividing so rounding happens once: 150 gives 180, -150 gives -180, 1 gives 1; an
  // int16 times 120 fits in int32.
  r.mouse_data = static_cast<std::uint32_t>(static_cast<std::int32_t>(value) * 120 / 100);
  r.flags = flag;
  return r;
}

}  // namespace

// An unknown key names its code; a system error passes its text through unchanged.
std::string InjectError::text() const {
  return std::visit(Overloaded{
                        [](const UnknownKey& e) { return fmt::format("no scancode for key {}", e.code); },
                        [](const System& e) { return e.text; },
                    },
                    detail_);
}

std::span<const KeyRow> plain_key_table() { return kPlainKeys; }
std::span<const KeyRow> extended_key_table() { return kExtendedKeys; }

// Pause goes by virtual key with no scancode; the plain table is searched before the extended one.
std::optional<KeyCode> key_code(std::string_view code) {
  if (code == "Pause") return KeyCode{.vk = flags::kVkPause};
  if (auto scan = find_scan(kPlainKeys, code)) return KeyCode{.scan = *scan};
  if (auto scan = find_scan(kExtendedKeys, code)) return KeyCode{.scan = *scan, .extended = true};
  return std::nullopt;
}

std::int32_t pixel_on(std::int32_t origin, std::uint32_t length, std::uint16_t coordinate) {
  // Maps 0..65535 onto pixels 0..length-1, rounding to nearest: on a 1920-wide monitor 0 gives
  // origin, 32768 gives origin+960 and 65535 gives origin+1919. A zero length keeps every
  // coordinate at origin, and a pixel past the int32 range falls back to origin.
  const std::int64_t span = std::max<std::int64_t>(static_cast<std::int64_t>(length) - 1, 0);
  const std::int64_t pixel = origin + (coordinate * span + 32767) / 65535;
  if (pixel > std::numeric_limits<std::int32_t>::max()) return origin;
  return static_cast<std::int32_t>(pixel);
}

std::int32_t normalise(std::int32_t pixel, std::int32_t origin, std::uint32_t length) {
  // The reverse, rounding up: with length 1920, w is 1919, so origin+1919 gives 65535 and
  // origin+960 gives 32785. Pixels left of origin clamp to 0 and past the end to 65535; w is at
  // least 1, so a length of 0 or 1 never divides by zero.
  const std::int64_t w = std::max<std::int64_t>(static_cast<std::int64_t>(length) - 1, 1);
  const std::int64_t d = static_cast<std::int64_t>(pixel) - origin;
  const std::int64_t n = d < 0 ? 0 : std::min(d, w) * 65535;
  return static_cast<std::int32_t>((n + w - 1) / w);
}

// The monitor picks the pixel; move_record then normalises it over the desktop.
Point move_pixel(const host::MouseMove& move, const PixelRect& monitor) {
  return {pixel_on(monitor.x, monitor.width, move.x), pixel_on(monitor.y, monitor.height, move.y)};
}

// Both axes are normalised over the whole desktop rectangle, not the monitor, and flagged as an
// absolute move.
MouseRecord move_record(Point pixel, const PixelRect& desktop) {
  MouseRecord r;
  r.dx = normalise(pixel.x, desktop.x, desktop.width);
  r.dy = normalise(pixel.y, desktop.y, desktop.height);
  r.flags = flags::kAbsoluteMove;
  return r;
}

// Each UTF-16 unit yields two records, position 2k its key down and 2k+1 its key up, both carrying
// the unit as scan.
KeyboardRecord TextKeyInputs::iterator::operator*() const {
  KeyboardRecord r;
  r.scan = (*units_)[at_ / 2];
  r.flags = at_ % 2 == 0 ? flags::kUnicode : flags::kUnicode | flags::kKeyUp;
  return r;
}

TextKeyInputs text_to_key_inputs(std::string_view utf8) { return TextKeyInputs(system::utf::to_utf16(utf8)); }

Result<std::vector<InputRecord>, InjectError> build_records(const host::InputEvent& event,
                                                            const TargetPair& target) {
  std::vector<InputRecord> records;
  std::optional<InjectError> error;
  std::visit(Overloaded{
                 [&](const host::MouseMove& m) {
                   records.emplace_back(move_record(move_pixel(m, target.monitor), target.desktop));
                 },
                 [&](const host::MouseButton& b) { records.emplace_back(button_record(b)); },
                 [&](const host::Wheel& w) {
                   // Vertical first, then horizontal; a zero axis adds no record, so a wheel of
                   // (0, 0) yields none.
                   if (w.dy != 0) records.emplace_back(wheel_record(w.dy, flags::kWheel));
                   if (w.dx != 0) records.emplace_back(wheel_record(w.dx, flags::kHWheel));
                 },
                 [&](const host::Key& k) {
                   const auto key = key_code(k.code);
                   if (!key) {
                     error = InjectError::UnknownKey{k.code};
                     return;
                   }
                   KeyboardRecord r;
                   r.vk = key->vk;
                   r.scan = key->scan;
                   // Only scancode keys get the scancode and extended flags; Pause's virtual-key
                   // record carries just the key-up flag when released.
                   if (key->vk == 0) r.flags = flags::kScancode | (key->extended ? flags::kExtendedKey : 0);
                   if (!k.down) r.flags |= flags::kKeyUp;
                   records.emplace_back(r);
                 },
                 [&](const host::Text& t) {
                   // Reserves keys.size() and appends every record in order.
                   const auto keys = text_to_key_inputs(t.utf8);
                   records.reserve(keys.size());
                   for (const KeyboardRecord& r : keys) records.emplace_back(r);
                 },
             },
             event);
  // On an unknown key the error is returned instead of any records.
  if (error) return fail(std::move(*error));
  return records;
}

Result<void, InjectError> inject_input(const host::InputEvent& event, const TargetPair& target, InputSink& sink) {
  auto records = build_records(event, target);
  if (!records) return fail(std::move(records.error()));
  // Empty records succeed without calling the sink, as for a (0, 0) wheel or empty text.
  if (records->empty()) return {};
  return sink.send(*records);
}

}  // namespace zelk::input
