// The reader of the "input" channel's messages: what it takes and what it refuses.
#include <gtest/gtest.h>

#include "input/event.hpp"

namespace zelk::host {
namespace {

struct Accepted {
  std::string_view name;
  std::string_view text;
  InputEvent expected;
};

// Both the object form and the array form are accepted. Key codes are kept as text, so an unmapped
// code such as "Fn" still parses. The screen number uses the full unsigned 32-bit range.
TEST(InputEventReader, AcceptsEachKindInEitherForm) {
  const Accepted cases[] = {
      {"a move", R"({"type":"mouse_move","x":32768,"y":16384,"screen":0})", MouseMove{32768, 16384, 0}},
      {"the tag need not come first", R"({"x":5,"type":"mouse_move","y":7,"screen":1})", MouseMove{5, 7, 1}},
      {"the largest screen number", R"({"type":"mouse_move","x":0,"y":65535,"screen":4294967295})",
       MouseMove{0, 65535, 4294967295u}},
      {"a press", R"({"type":"mouse_button","button":"left","down":true})", MouseButton{PointerButton::Left, true}},
      {"a button as a one-member object", R"({"type":"mouse_button","button":{"forward":null},"down":false})",
       MouseButton{PointerButton::Forward, false}},
      {"a wheel at the signed limits", R"({"type":"wheel","dx":32767,"dy":-32768})", Wheel{32767, -32768}},
      {"a key", R"({"type":"key","code":"ShiftLeft","down":false})", Key{"ShiftLeft", false}},
      {"a key the key map does not know", R"({"type":"key","code":"Fn","down":true})", Key{"Fn", true}},
      {"text with escapes", R"({"type":"text","utf8":"\u00e9\ud83d\ude00"})", Text{"\xC3\xA9\xF0\x9F\x98\x80"}},
      {"unknown members are skipped", R"({"type":"text","utf8":"a","id":[1,2,{"x":null}]})", Text{"a"}},
      {"white space around the value", " {\"type\":\"text\",\"utf8\":\"a\"}\n", Text{"a"}},
      {"the array form of a key", R"(["key","Enter",true])", Key{"Enter", true}},
      {"the array form of a move", R"(["mouse_move",100,200,0])", MouseMove{100, 200, 0}},
  };
  // ASSERT stops at the first failing case and prints the case name with the reader's error.
  for (const auto& c : cases) {
    auto event = parse_input_event(c.text);
    ASSERT_TRUE(event.has_value()) << c.name << ": " << event.error().text();
    EXPECT_EQ(*event, c.expected) << c.name;
  }
}

struct Refused {
  std::string_view name;
  std::string_view text;
  std::string_view error;  // a part of the reader's text
};

// Each refusal's error text must contain the given piece and a position such as " at line ". An
// empty piece matches any text, so those cases check only the refusal and the position.
TEST(InputEventReader, RefusesEveryBreachOfTheRules) {
  const Refused cases[] = {
      {"no screen", R"({"type":"mouse_move","x":5,"y":7})", "missing field `screen`"},
      {"x above u16", R"({"type":"mouse_move","x":65536,"y":0,"screen":0})", "invalid value: integer `65536`"},
      {"a negative x", R"({"type":"mouse_move","x":-1,"y":0,"screen":0})", "invalid value"},
      {"a fraction", R"({"type":"mouse_move","x":1.0,"y":0,"screen":0})", "invalid type"},
      {"an exponent", R"({"type":"mouse_move","x":1e3,"y":0,"screen":0})", "invalid type"},
      {"dy above i16", R"({"type":"wheel","dx":0,"dy":32768})", "invalid value"},
      {"a number for down", R"({"type":"key","code":"KeyA","down":1})", "invalid type"},
      {"a button name in another case", R"({"type":"mouse_button","button":"Left","down":true})",
       "unknown variant `Left`"},
      {"a number for a button", R"({"type":"mouse_button","button":2,"down":true})", "invalid type"},
      {"trailing characters", "{\"type\":\"text\",\"utf8\":\"a\"}x", "trailing characters"},
      {"a repeated type", R"({"type":"text","type":"text","utf8":"a"})", "duplicate field `type`"},
      {"a repeated member", R"({"type":"key","code":"KeyA","code":"KeyB","down":true})", "duplicate field `code`"},
      {"no type", R"({"utf8":"a"})", "missing field `type`"},
      {"an unknown type", R"({"type":"touch"})", "unknown variant `touch`"},
      {"a type that is no string", R"({"type":1})", "invalid type"},
      {"not an object", "42", "invalid type"},
      {"too few elements", R"(["mouse_move",100,200])", "invalid length"},
      {"too many elements", R"(["key","Enter",true,1])", "invalid length"},
      {"invalid UTF-8 in a string", "{\"type\":\"text\",\"utf8\":\"\xC3\"}", ""},
      {"not JSON", "type=text", ""},
  };
  for (const auto& c : cases) {
    auto event = parse_input_event(c.text);
    ASSERT_FALSE(event.has_value()) << c.name;
    EXPECT_NE(event.error().text().find(c.error), std::string::npos) << c.name << ": " << event.error().text();
    EXPECT_NE(event.error().text().find(" at line "), std::string::npos) << c.name << ": " << event.error().text();
  }
}

TEST(InputEventReader, NestingDeeperThan127LevelsIsRefusedAlsoInSkippedMembers) {
  // The outer object is one level and adds depth − 1 nested arrays. nested(127) is 127 levels
  // deep, and nested(128) goes one too far inside a member the event otherwise ignores.
  const auto nested = [](int depth) {
    return R"({"type":"text","utf8":"a","skip":)" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
  };
  EXPECT_TRUE(parse_input_event(nested(127)).has_value());
  EXPECT_FALSE(parse_input_event(nested(128)).has_value());
}

TEST(InputEventReader, WrittenEventsReadBackTheSame) {
  // The text includes a quote, so the writer must escape it for the read-back to match.
  const InputEvent events[] = {MouseMove{1, 2, 3}, MouseButton{PointerButton::Back, true}, Wheel{-5, 100},
                               Key{"KeyA", false}, Text{"\xE2\x82\xAC\""}};
  for (const auto& event : events) {
    auto read = parse_input_event(input_event_text(event));
    ASSERT_TRUE(read.has_value()) << input_event_text(event);
    EXPECT_EQ(*read, event);
  }
  // The writer puts the type first and the fields in a fixed order, so this exact text can be
  // compared.
  EXPECT_EQ(input_event_text(MouseMove{32768, 16384, 0}), R"({"type":"mouse_move","x":32768,"y":16384,"screen":0})");
}

}  // namespace
}  // namespace zelk::host
