/*
 * Checks the streaming Writer and to_text byte for byte: string escaping, rejection of invalid
 * UTF-8, member order in compact output, the indented layout and float formatting. Writer appends
 * to a string owned by the caller, and finish() reports whether everything written was valid. When
 * it fails, the tests expect the string back exactly as it was before the Writer started. Some
 * tests build trees with parse and write them out again to compare layouts.
 */
#include "json/write.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/parse.hpp"

namespace zelk::json {
namespace {

// Writes one bare compact string and returns only what the writer appended; a failing finish is
// recorded as a test failure, but the text is still returned.
std::string compact_string(std::string_view text) {
  std::string out;
  Writer w(out);
  w.value(text);
  EXPECT_TRUE(w.finish());
  return out;
}

TEST(JsonWrite, EscapesTextsByteForByte) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"quote \" and backslash \\", R"("quote \" and backslash \\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("nul \0 end", 9), R"("nul \u0000 end")"},
      {"\x01\x1f\x1b", R"("\u0001\u001f\u001b")"},
      {"slash / and delete \x7f", "\"slash / and delete \x7f\""},
      {"é 😀 \xE2\x80\xA8", "\"é 😀 \xE2\x80\xA8\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_string(c.text), c.written) << c.text;
  }
}

TEST(JsonWrite, TextsThatAreNotUtf8FailAndLeaveNothingBehind) {
  const std::string bad[] = {"\xFF", "a\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80",
                             "ok\x80"};
  for (const auto& text : bad) {
    // The prefix stands for text the caller already had; a failed finish must remove only what
    // this writer added.
    std::string out = "line so far|";
    Writer w(out);
    // The calls keep chaining past the bad value, and the error surfaces at finish rather than at
    // value().
    w.begin_object().member("paths", "fine").key("path").value(text).member("after", 1).end_object();
    auto done = w.finish();
    ASSERT_FALSE(done) << text;
    EXPECT_EQ(done.error().kind(), ErrorKind::Write);
    EXPECT_EQ(done.error().text(), "string contains invalid UTF-8 characters");
    EXPECT_EQ(out, "line so far|");
  }
  // Invalid UTF-8 in a key fails the same way as in a value.
  std::string out;
  Writer w(out);
  w.begin_object().key("\xFF").value(1).end_object();
  EXPECT_FALSE(w.finish());
}

TEST(JsonWrite, CompactMembersInTheOrderWritten) {
  std::string out;
  Writer w(out);
  const std::optional<std::string> none;
  const std::optional<std::string> some = "x";
  // An empty optional is written as null and a filled one as its content, and the largest uint64
  // is written in full.
  w.begin_object()
      .member("kind", "transfer")
      .member("sent", true)
      .member("bytes", std::uint64_t{18446744073709551615u})
      .member("delta", -5)
      .member("error", none)
      .member("note", some)
      .member("words", std::vector<std::string>{"a", "b"})
      .member("ids", std::array<std::uint32_t, 2>{1, 2})
      .key("empty")
      .begin_object()
      .end_object()
      .key("list")
      .begin_array()
      .end_array()
      .end_object();
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(out,
            R"({"kind":"transfer","sent":true,"bytes":18446744073709551615,"delta":-5,)"
            R"("error":null,"note":"x","words":["a","b"],"ids":[1,2],"empty":{},"list":[]})");
}

TEST(JsonWrite, BareValuesAndAppending) {
  std::string out = "{\"Command\":";
  // The temporary Writer is never finished, yet the test expects its bare value to be in the
  // string afterwards.
  Writer(out).value("End");
  out += "}\n";
  EXPECT_EQ(out, "{\"Command\":\"End\"}\n");
}

TEST(JsonWrite, IndentedFormByteForByte) {
  std::string settings;
  Writer w(settings, Layout::Indented);
  w.begin_object().member("lockOnEnd", true).member("reportCrashes", false).end_object();
  ASSERT_TRUE(w.finish());
  // Two spaces per level, ": " after each key, and no trailing newline.
  EXPECT_EQ(settings, "{\n  \"lockOnEnd\": true,\n  \"reportCrashes\": false\n}");

  auto nested = parse(R"({"a":[1,{"b":null},[]],"c":{},"d":"x"})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(*to_text(*nested, Layout::Indented),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": \"x\"\n"
            "}");
  // Empty containers and scalars stay on one line even in the indented layout.
  EXPECT_EQ(*to_text(*parse("{}"), Layout::Indented), "{}");
  EXPECT_EQ(*to_text(*parse("[]"), Layout::Indented), "[]");
  EXPECT_EQ(*to_text(*parse("5"), Layout::Indented), "5");
}

TEST(JsonWrite, FloatsStayFloats) {
  struct Case {
    double value;
    const char* written;
  };
  // Whole values keep ".0" and -0.0 keeps its sign, so the text parses back as Kind::Float;
  // exponents use at least two digits, as in "-2.5e-08".
  const Case cases[] = {
      {1.0, "1.0"}, {-0.0, "-0.0"}, {1.5, "1.5"}, {0.1, "0.1"}, {1e300, "1e+300"}, {-2.5e-8, "-2.5e-08"},
  };
  for (const auto& c : cases) {
    auto text = to_text(Value::floating(c.value));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.written);
    auto back = parse(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind(), Kind::Float) << *text;
    EXPECT_EQ(*back->as_float(), c.value);
  }
  // Infinity and NaN have no JSON form, so writing them fails with a Write error.
  EXPECT_EQ(to_text(Value::floating(std::numeric_limits<double>::infinity())).error().kind(),
            ErrorKind::Write);
  EXPECT_EQ(to_text(Value::floating(std::numeric_limits<double>::quiet_NaN())).error().kind(),
            ErrorKind::Write);
}

}  // namespace
}  // namespace zelk::json
