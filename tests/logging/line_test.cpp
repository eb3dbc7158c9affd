/*
 * Pins the exact text of one log line and of the escaping used inside it. format_line joins a UTC
 * timestamp, a five-column level, the target, the message and any fields into a single
 * newline-terminated line. append_escaped writes text in display form (bare) or debug form
 * (quoted, with backslash and quote escaped). In both forms it turns control characters and
 * invalid UTF-8 into visible escapes. Because the expected strings are exact, any change to
 * spacing, padding or escaping must be made here as well.
 */
#include "logging/line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace zelk::log {
namespace {

using namespace std::chrono;

// 2026-12-13T21:08:51.123456Z
const system_clock::time_point kWhen =
    sys_days{year{2026} / 12 / 13} + hours{21} + minutes{8} + seconds{51} + microseconds{123456};

TEST(LogLine, TimeStampInUtcWithMicroseconds) {
  // append_timestamp appends to an existing string instead of returning one, so the lambda
  // supplies a fresh string for each comparison.
  const auto stamp = [](system_clock::time_point t) {
    std::string out;
    append_timestamp(out, t);
    return out;
  };
  EXPECT_EQ(stamp(kWhen), "2026-12-13T21:08:51.123456Z");
  // The default time point prints as the clock's epoch, and the fraction keeps all six digits,
  // zero-padded.
  EXPECT_EQ(stamp(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
  // Finer parts are cut, not rounded.
  EXPECT_EQ(stamp(sys_days{year{2027} / 1 / 2} + nanoseconds{999'999'999}), "2027-01-02T00:00:00.999999Z");
}

TEST(LogLine, LevelTakesFiveColumns) {
  // Info and Warn have four letters and get a leading space, so every level fills five columns and
  // targets line up.
  const std::pair<Level, const char*> cases[] = {
      {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
      {Level::Warn, " WARN"},  {Level::Error, "ERROR"},
  };
  for (const auto& [level, column] : cases) {
    // The layout is timestamp, one space, level column, one space, target, a colon and a space,
    // then the message. With no fields nothing follows the message before the newline.
    EXPECT_EQ(format_line(kWhen, level, "t", "m"), std::string("2026-12-13T21:08:51.123456Z ") + column + " t: m\n");
  }
}

TEST(LogLine, FieldsInTheirForms) {
  // display keeps backslashes and spaces as they are. quoted wraps the text in double quotes and
  // escapes backslash and quote. value prints numbers plainly and booleans as true or false.
  const std::vector<Field> fields = {
      display("path", "C:\\ProgramData\\Zelk Remote"),
      quoted("peer", "say \"hi\" \\o/"),
      value("size", 42),
      value("rate", -1.5),
      value("ok", true),
  };
  // Each field follows the message after a single space, as key=value.
  EXPECT_EQ(format_line(kWhen, Level::Warn, "zelk_remote_app::agent", "agent serving", fields),
            "2026-12-13T21:08:51.123456Z  WARN zelk_remote_app::agent: agent serving "
            "path=C:\\ProgramData\\Zelk Remote peer=\"say \\\"hi\\\" \\\\o/\" size=42 rate=-1.5 ok=true\n");
}

TEST(LogLine, EmptyMessageLeavesNoDoubleBlank) {
  const std::vector<Field> fields = {value("a", 1), value("b", false)};
  // An empty message drops its separator, so the first field comes straight after the colon's
  // space rather than after two blanks.
  EXPECT_EQ(format_line(kWhen, Level::Info, "t", "", fields), "2026-12-13T21:08:51.123456Z  INFO t: a=1 b=false\n");
}

// One input and the exact output expected in each form; name is streamed so a failure says which
// row broke.
struct EscapeCase {
  const char* name;
  std::string in;
  const char* display;
  const char* debug;
};

TEST(LogLine, EscapesControlCharacters) {
  const EscapeCase cases[] = {
      {"line feed", "a\nb", "a\\nb", "\"a\\nb\""},
      {"carriage return", "a\rb", "a\\rb", "\"a\\rb\""},
      {"tab", "a\tb", "a\\tb", "\"a\\tb\""},
      {"escape sequence", "\x1b[31mred", "\\u{1b}[31mred", "\"\\u{1b}[31mred\""},
      {"nul", std::string("a\0b", 3), "a\\u{0}b", "\"a\\u{0}b\""},
      {"delete", "\x7f", "\\u{7f}", "\"\\u{7f}\""},
      {"C1 control sequence introducer", "\xc2\x9b" "2J", "\\u{9b}2J", "\"\\u{9b}2J\""},
      {"byte that is not UTF-8", "a\xff", "a\\x{ff}", "\"a\\x{ff}\""},
      {"ordinary non-ASCII text", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"backslash and quote stay in display form", "a\\\"b", "a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (const EscapeCase& c : cases) {
    std::string display_out;
    std::string debug_out;
    // The third argument picks debug form, which adds the surrounding quotes and escapes backslash
    // and quote.
    append_escaped(display_out, c.in, false);
    append_escaped(debug_out, c.in, true);
    EXPECT_EQ(display_out, c.display) << c.name;
    EXPECT_EQ(debug_out, c.debug) << c.name;
  }
}

TEST(LogLine, PeerTextCannotForgeALine) {
  // The message carries a newline followed by text shaped like a complete log line, plus a
  // carriage return and a terminal escape ended by BEL. It is also passed through both field
  // forms.
  const std::string forged = "hello\n2026-12-13T21:08:52.000000Z ERROR zelk_remote_app::session: forged\r\x1b]0;x\x07";
  const std::vector<Field> fields = {display("text", forged), quoted("name", forged)};
  const std::string line = format_line(kWhen, Level::Info, "zelk_remote_app::session", forged, fields);
  // The only raw newline allowed is the terminator, so no part of the injected text can begin a
  // line of its own.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_EQ(line.find('\x07'), std::string::npos);
}

}  // namespace
}  // namespace zelk::log
