/*
 * Checks parse, which turns text into one Value or into an error carrying an ErrorKind, a position
 * and a text. The tests cover objects that keep duplicate members in order, how numbers are sorted
 * into unsigned, signed and float kinds, where keys and values are placed, the nesting limit and
 * its ParseOptions override, and a strict grammar in which each rejected input has a fixed kind
 * and position.
 */
#include "json/parse.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zelk::json {
namespace {

// Builds depth opening brackets followed by as many closing ones, so nested(2) is "[[]]", an array
// nested depth levels deep.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Objects are member lists rather than maps: all three members survive in text order, and find
// returns the first match, so "b" reads 1 and not the later 3.
TEST(JsonParse, KeepsMembersInDocumentOrderWithDuplicates) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v) << v.error().text();
  const Object& members = *v->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ(members[2].value.as_unsigned(), 3u);
  EXPECT_EQ(v->find("b")->as_unsigned(), 1u);
}

TEST(JsonParse, KeepsNumberKindsApart) {
  struct Case {
    const char* text;
    Kind kind;
  };
  // Integers that fit 64 unsigned bits are Unsigned, and negative ones that fit 64 signed bits are
  // Signed; a fraction, an exponent or one step past either end, as in the last two rows, gives
  // Float.
  const Case cases[] = {
      {"0", Kind::Unsigned},
      {"18446744073709551615", Kind::Unsigned},
      {"-1", Kind::Signed},
      {"-9223372036854775808", Kind::Signed},
      {"-0", Kind::Float},  // a signed zero: no unsigned reader may take it
      {"1.0", Kind::Float},
      {"1e3", Kind::Float},
      {"18446744073709551616", Kind::Float},
      {"-9223372036854775809", Kind::Float},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->as_unsigned(), 18446744073709551615u);
  EXPECT_EQ(parse("-9223372036854775808")->as_signed(), INT64_MIN);
}

TEST(JsonParse, AcceptsBlanksAroundTheValue) {
  // Space, tab, carriage return and line feed may surround the value and the array items.
  for (const char* text : {" \t\r\n{}\r\n", "{}\n", "[1, 2 ]", " 5 ", "\"x\"\t"}) {
    EXPECT_TRUE(parse(text)) << text;
  }
}

TEST(JsonParse, ReadsEscapesAndUtf8) {
  // The surrogate-pair escape joins into one character, so both elements start with the same
  // bytes.
  auto v = parse(R"(["\u00e9\ud83d\ude00\n\"\\\/", "é😀"])");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*(*v->as_array())[0].as_string(), "é😀\n\"\\/");
  EXPECT_EQ(*(*v->as_array())[1].as_string(), "é😀");
}

TEST(JsonParse, RecordsWhereValuesAndKeysEnd) {
  auto v = parse("{\"a\":true,\n \"bc\": \"x\"}");
  ASSERT_TRUE(v);
  const Object& members = *v->as_object();
  EXPECT_EQ(members[0].key_position, (Position{1, 4}));
  EXPECT_EQ(members[0].value.position(), (Position{1, 9}));
  EXPECT_EQ(members[1].key_position, (Position{2, 5}));
  EXPECT_EQ(members[1].value.position(), (Position{2, 10}));
  EXPECT_EQ(v->position(), (Position{2, 11}));
}

TEST(JsonParse, NestingUpToTheLimitIsRead) {
  // The default limit admits 127 nested arrays; the error is raised at the 128th opening bracket,
  // in column 128.
  EXPECT_TRUE(parse(nested(127)));
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), ErrorKind::RecursionLimit);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");

  EXPECT_TRUE(parse(nested(3), ParseOptions{.max_depth = 3}));
  // Object, object, array reaches depth 3, one past this limit of 2.
  EXPECT_FALSE(parse(R"({"a":{"b":[]}})", ParseOptions{.max_depth = 2}));
  // Scalars do not count as a level.
  EXPECT_TRUE(parse("5", ParseOptions{.max_depth = 0}));
}

TEST(JsonParse, RejectsWhatIsNotOneStrictJsonValue) {
  struct Case {
    const char* what;
    std::string text;
    ErrorKind kind;
    Position at;
  };
  const Case cases[] = {
      {"empty text", "", ErrorKind::Syntax, {1, 0}},
      {"blanks only", "   ", ErrorKind::Syntax, {1, 3}},
      {"second value", "1 2", ErrorKind::Trailing, {1, 3}},
      {"second object", "{} {}", ErrorKind::Trailing, {1, 4}},
      {"text after a number", "12x", ErrorKind::Trailing, {1, 3}},
      {"leading zero", "01", ErrorKind::Trailing, {1, 2}},
      {"garbage after an object", "{\"a\":1}\n x", ErrorKind::Trailing, {2, 2}},
      {"nul after the value", std::string("{}\0", 3), ErrorKind::Trailing, {1, 3}},
      {"form feed after the value", "{}\f", ErrorKind::Trailing, {1, 3}},
      {"missing colon", "{\"a\" 1}", ErrorKind::Syntax, {1, 6}},
      {"trailing comma", "[1,]", ErrorKind::Syntax, {1, 4}},
      {"unclosed object", "{\"a\":1", ErrorKind::Syntax, {1, 6}},
      {"bad literal", "{\n  \"a\": tru\n}", ErrorKind::Syntax, {3, 0}},
      {"single quotes", "'a'", ErrorKind::Syntax, {1, 1}},
      {"comment", "/* c */ 1", ErrorKind::Syntax, {1, 1}},
      {"byte-order mark", "\xEF\xBB\xBF{}", ErrorKind::Syntax, {1, 1}},
      {"raw line feed in a text", "\"a\nb\"", ErrorKind::Syntax, {2, 0}},
      {"invalid UTF-8 byte", "\"a\xFF\"", ErrorKind::Syntax, {1, 3}},
      {"overlong UTF-8", "\"\xC0\xAF\"", ErrorKind::Syntax, {1, 2}},
      {"UTF-8 surrogate", "\"\xED\xA0\x80\"", ErrorKind::Syntax, {1, 3}},
      {"truncated UTF-8", "\"\xE2\x82\"", ErrorKind::Syntax, {1, 4}},
      {"lone surrogate escape", R"("\ud800")", ErrorKind::Syntax, {1, 8}},
      {"bad escape", R"("\x")", ErrorKind::Syntax, {1, 3}},
      {"NaN", "NaN", ErrorKind::Syntax, {1, 1}},
      {"plus sign", "+1", ErrorKind::Syntax, {1, 1}},
      {"bare fraction", ".5", ErrorKind::Syntax, {1, 1}},
      {"dot without digits", "1.", ErrorKind::Syntax, {1, 2}},
      {"hex number", "[0x1]", ErrorKind::Syntax, {1, 3}},
      {"float beyond a double", "1e400", ErrorKind::Syntax, {1, 5}},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().kind(), c.kind) << c.what << ": " << v.error().text();
    EXPECT_EQ(v.error().position(), c.at) << c.what << ": " << v.error().text();
  }
}

TEST(JsonParse, ErrorTextsNameTheFaultAndItsPosition) {
  // For trailing characters the column is that of the first extra byte, 4 in "{} x".
  EXPECT_EQ(parse("{} x").error().text(), "trailing characters at line 1 column 4");
  EXPECT_EQ(parse("1e400").error().text(), "number out of range at line 1 column 5");
  const std::string utf8 = parse("\"\xFF\"").error().text();
  EXPECT_NE(utf8.find("UTF-8"), std::string::npos) << utf8;
  EXPECT_TRUE(utf8.ends_with(" at line 1 column 2")) << utf8;
  // nlohmann's quotation of the raw token is left out: it may not be UTF-8.
  EXPECT_EQ(utf8.find('\xFF'), std::string::npos);
  // The literal is known to be bad only at the closing bracket, column 5.
  const std::string literal = parse("[tru]").error().text();
  EXPECT_EQ(literal, "syntax error while parsing value - invalid literal at line 1 column 5");
}

}  // namespace
}  // namespace zelk::json
