#include "logging/line.hpp"

#include <cstdint>
#include <iterator>
#include <optional>

namespace zelk::log {
namespace {

struct Utf8Char {
  std::uint32_t code_point = 0;
  std::size_t length = 0;  // bytes
};

// The character that starts at `at`; nothing when the bytes there are not a
// well-formed UTF-8 sequence.
std::optional<Utf8Char> decode_utf8(std::string_view bytes, std::size_t at) {
  if (at >= bytes.size()) return std::nullopt;
  const auto b = static_cast<unsigned char>(bytes[at]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (b < 0x80) {
    return Utf8Char{b, 1};
  } else if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return std::nullopt;
  }
  if (bytes.size() - at < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(bytes[at + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Utf8Char{cp, len};
}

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
    const auto c = decode_utf8(text, i);
    if (!c) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:02x}}}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const std::uint32_t cp = c->code_point;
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
      out.append(text.substr(i, c->length));
    }
    i += c->length;
  }
  if (quoted) out.push_back('"');
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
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
