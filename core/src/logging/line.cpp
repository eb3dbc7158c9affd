/*
 * Writes log lines as text: `append_line` lays out the time stamp, level column, target, message
 * and fields, passing each text part through `append_escaped`, and `format_line` does the same
 * into a fresh string. Escaping walks the text one UTF-8 code point at a time and copies each code
 * point's own bytes unchanged unless it is a control character or, in the quoted form, a quote or
 * backslash.
 */
#include "logging/line.hpp"

#include <cstdint>
#include <iterator>
#include <optional>

#include "system/utf.hpp"

namespace zelk::log {
namespace {

bool is_control(std::uint32_t cp) {
  // C0, DEL and C1: the C1 range holds the 8-bit CSI (U+009B) that some
  // terminals honour like ESC [.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, bool quoted) {
  if (quoted) out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // When decoding fails, the byte at `i` is written as \x{..} and skipped alone, so a stray 0xff
    // becomes \x{ff} and decoding goes on with the next byte.
    const auto c = system::utf::decode_one(text, i);
    if (!c) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:02x}}}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const std::uint32_t cp = *c;
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (is_control(cp)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
    } else if (quoted && (cp == '"' || cp == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  if (quoted) out.push_back('"');
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Flooring rather than truncating keeps the time of day non-negative for instants before 1970,
  // so it lies within the day taken below.
  const auto micros = floor<microseconds>(when);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss time{micros - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                 time.seconds().count(), time.subseconds().count());
}

void append_line(std::string& out, std::chrono::system_clock::time_point when, Level level,
                 std::string_view target, std::string_view message, std::span<const Field> fields) {
  append_timestamp(out, when);
  out.push_back(' ');
  out += level_column(level);
  out.push_back(' ');
  append_escaped(out, target, false);
  out += ": ";
  append_escaped(out, message, false);
  // A space separates the message from the first field only when there is a message: an empty
  // message with field a=1 gives ": a=1".
  bool first = message.empty();
  for (const Field& field : fields) {
    if (!first) out.push_back(' ');
    first = false;
    out += field.name;
    out.push_back('=');
    append_escaped(out, field.value, field.form == Field::Form::Debug);
  }
  out.push_back('\n');
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields) {
  std::string out;
  append_line(out, when, level, target, message, fields);
  return out;
}

}  // namespace zelk::log
