// The injector's records: pointer arithmetic, buttons, wheel units, the key
// map and text, checked against a recording sink.
#include <gtest/gtest.h>

#include <set>

#include "input/injector.hpp"
#include "input/recording_sink.hpp"

namespace zelk::input {
namespace {

using test::key;
using test::mouse;
using test::RecordingSink;

const PixelRect kFirst{0, 0, 1920, 1080};
const PixelRect kSecond{1920, 0, 1280, 1024};
const PixelRect kDesktop{0, 0, 3200, 1080};

std::vector<InputRecord> records_of(const host::InputEvent& event, const TargetPair& target = {kFirst, kDesktop}) {
  auto records = build_records(event, target);
  EXPECT_TRUE(records.has_value()) << (records ? "" : records.error().text());
  return records ? *records : std::vector<InputRecord>{};
}

TEST(Injector, MovesAreNormalisedOverTheVirtualDesktop) {
  struct Case {
    host::MouseMove move;
    PixelRect monitor;
    Point pixel;
    std::int32_t dx, dy;
  };
  const Case cases[] = {
      {{32768, 32768, 0}, kFirst, {960, 540}, 19667, 32798},
      {{65535, 65535, 1}, kSecond, {3199, 1023}, 65535, 62134},
      {{0, 0, 1}, kSecond, {1920, 0}, 39334, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(move_pixel(c.move, c.monitor), c.pixel);
    const auto records = records_of(c.move, {c.monitor, kDesktop});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(std::get<MouseRecord>(records[0]), mouse(c.dx, c.dy, 0xC001));
  }
}

TEST(Injector, NarrowMonitorsAndDesktopsAndPixelsOutside) {
  EXPECT_EQ(pixel_on(100, 0, 65535), 100);
  EXPECT_EQ(pixel_on(100, 1, 65535), 100);
  EXPECT_EQ(pixel_on(2147483600, 1000, 65535), 2147483600);  // past the range: the monitor's edge
  for (std::uint32_t width : {0u, 1u, 2u}) {
    EXPECT_EQ(normalise(10, 10, width), 0);
    EXPECT_EQ(normalise(11, 10, width), 65535);
    EXPECT_EQ(normalise(500, 10, width), 65535);
    EXPECT_EQ(normalise(9, 10, width), 0);
  }
  EXPECT_EQ(normalise(-5, 0, 3200), 0);
  EXPECT_EQ(normalise(5000, 0, 3200), 65535);
}

TEST(Injector, ButtonsHaveTheirFlagsAndExtraButtonsTheirNumber) {
  using B = host::PointerButton;
  struct Case {
    B button;
    std::uint32_t down, up, data;
  };
  const Case cases[] = {{B::Left, 0x2, 0x4, 0}, {B::Middle, 0x20, 0x40, 0}, {B::Right, 0x8, 0x10, 0},
                        {B::Back, 0x80, 0x100, 1}, {B::Forward, 0x80, 0x100, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(std::get<MouseRecord>(records_of(host::MouseButton{c.button, true})[0]),
              mouse(0, 0, c.down, static_cast<std::int32_t>(c.data)));
    EXPECT_EQ(std::get<MouseRecord>(records_of(host::MouseButton{c.button, false})[0]),
              mouse(0, 0, c.up, static_cast<std::int32_t>(c.data)));
  }
}

TEST(Injector, WheelUnitsBecomeNotchesOf120VerticalFirst) {
  struct Case {
    host::Wheel wheel;
    std::vector<InputRecord> expected;
  };
  const Case cases[] = {
      {{0, 100}, {mouse(0, 0, 0x800, 120)}},
      {{0, 50}, {mouse(0, 0, 0x800, 60)}},
      {{0, -1}, {mouse(0, 0, 0x800, -1)}},
      {{0, -250}, {mouse(0, 0, 0x800, -300)}},
      {{30, 0}, {mouse(0, 0, 0x1000, 36)}},
      {{30, -100}, {mouse(0, 0, 0x800, -120), mouse(0, 0, 0x1000, 36)}},
      {{0, 0}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(records_of(c.wheel), c.expected) << c.wheel.dx << "," << c.wheel.dy;
}

TEST(Injector, TheKeyMapHoldsBothTablesAndPause) {
  ASSERT_EQ(plain_key_table().size(), 107u);
  ASSERT_EQ(extended_key_table().size(), 39u);
  std::set<std::string_view> names;
  for (const auto& row : plain_key_table()) names.insert(row.code);
  for (const auto& row : extended_key_table()) names.insert(row.code);
  EXPECT_EQ(names.size(), 146u) << "no name stands in both tables";
  EXPECT_EQ(plain_key_table().front().code, "Escape");
  EXPECT_EQ(plain_key_table().back().code, "NumpadComma");
  EXPECT_EQ(extended_key_table().back().code, "MediaSelect");

  struct Case {
    std::string_view code;
    KeyboardRecord down, up;
  };
  const Case cases[] = {
      {"Pause", key(0x13, 0, 0), key(0x13, 0, 2)},
      {"Enter", key(0, 0x1C, 8), key(0, 0x1C, 0xA)},
      {"NumpadEnter", key(0, 0x1C, 9), key(0, 0x1C, 0xB)},
      {"ControlLeft", key(0, 0x1D, 8), key(0, 0x1D, 0xA)},
      {"ControlRight", key(0, 0x1D, 9), key(0, 0x1D, 0xB)},
      {"AltLeft", key(0, 0x38, 8), key(0, 0x38, 0xA)},
      {"AltRight", key(0, 0x38, 9), key(0, 0x38, 0xB)},
      {"PrintScreen", key(0, 0x37, 9), key(0, 0x37, 0xB)},
      {"NumpadMultiply", key(0, 0x37, 8), key(0, 0x37, 0xA)},
      {"KeyA", key(0, 0x1E, 8), key(0, 0x1E, 0xA)},
      {"IntlBackslash", key(0, 0x56, 8), key(0, 0x56, 0xA)},
      {"F24", key(0, 0x76, 8), key(0, 0x76, 0xA)},
      {"MetaLeft", key(0, 0x5B, 9), key(0, 0x5B, 0xB)},
      {"LaunchMail", key(0, 0x6C, 9), key(0, 0x6C, 0xB)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::get<KeyboardRecord>(records_of(host::Key{std::string(c.code), true})[0]), c.down) << c.code;
    EXPECT_EQ(std::get<KeyboardRecord>(records_of(host::Key{std::string(c.code), false})[0]), c.up) << c.code;
  }
}

TEST(Injector, AnUnknownKeyFailsAndSendsNothing) {
  RecordingSink sink;
  for (std::string code : {"pause", "Fn", "", "keya"}) {
    auto done = inject_input(host::Key{code, true}, {kFirst, kDesktop}, sink);
    ASSERT_FALSE(done.has_value()) << code;
    EXPECT_EQ(done.error().text(), "no scancode for key " + code);
  }
  EXPECT_TRUE(sink.calls().empty());
}

TEST(Injector, TextGoesAsUnicodeKeyPairsInOneCall) {
  RecordingSink sink;
  ASSERT_TRUE(inject_input(host::Text{"a\xF0\x9F\x98\x80"}, {kFirst, kDesktop}, sink).has_value());
  ASSERT_TRUE(inject_input(host::Text{""}, {kFirst, kDesktop}, sink).has_value());
  const std::vector<InputRecord> expected = {key(0, 'a', 4), key(0, 'a', 6), key(0, 0xD83D, 4),
                                             key(0, 0xD83D, 6), key(0, 0xDE00, 4), key(0, 0xDE00, 6)};
  ASSERT_EQ(sink.calls().size(), 1u) << "an empty text calls nothing";
  EXPECT_EQ(sink.calls()[0], expected);
  for (const auto& r : sink.records()) {
    EXPECT_EQ(std::visit([](const auto& x) { return x.extra_info; }, r), kInjectedInputMarker);
  }
}

TEST(Injector, ARefusedCallIsTheSystemError) {
  RecordingSink sink;
  sink.refuse(true);
  auto done = inject_input(host::MouseButton{host::PointerButton::Left, true}, {kFirst, kDesktop}, sink);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "Access is denied. (0x80070005)");
}

}  // namespace
}  // namespace zelk::input
