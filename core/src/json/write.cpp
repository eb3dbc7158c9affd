/*
 * Serializes JSON step by step into a borrowed string. Before each begin, key or value call
 * writes, before_value or key adds the separator and indentation its position needs. They use a
 * stack of open levels and a flag that marks an object key still waiting for its value. Strings go
 * through a UTF-8 check and an escaper, and numbers through to_chars. The first failure records an
 * error, cuts the buffer back to its starting length and makes every later call a no-op, and
 * finish reports that error.
 */
#include "json/write.hpp"

#include <cassert>
#include <charconv>
#include <cmath>

namespace zelk::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or 0:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const auto tail = [&](std::size_t k) { return (at(k) & 0xC0u) == 0x80u; };
  const unsigned lead = at(0);
  if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned second = at(1);
    const bool ok = lead == 0xE0   ? second >= 0xA0 && second <= 0xBF
                    : lead == 0xED ? second >= 0x80 && second <= 0x9F
                                   : tail(1);
    return ok && tail(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned second = at(1);
    const bool ok = lead == 0xF0   ? second >= 0x90 && second <= 0xBF
                    : lead == 0xF4 ? second >= 0x80 && second <= 0x8F
                                   : tail(1);
    return ok && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

// Appends the quoted, escaped text; false when it is not valid UTF-8.
bool append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t plain = 0;  // start of the run not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_length(s, i);
      // Returns with the opening quote and part of the text already appended; callers pass through
      // fail, which cuts the buffer back.
      if (n == 0) return false;
      i += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // Flushes the pending run of unescaped bytes in one append before the escape is written.
    out.append(s.data() + plain, i - plain);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    plain = ++i;
  }
  out.append(s.data() + plain, s.size() - plain);
  out.push_back('"');
  return true;
}

}  // namespace

Writer::Writer(std::string& out, Layout layout) : out_(out), start_(out.size()), layout_(layout) {}

bool Writer::before_value() {
  if (error_) return false;
  if (levels_.empty()) return true;
  Level& top = levels_.back();
  if (top.is_object) {
    // Inside an object, key has already written the comma and indentation, so a value only
    // consumes the pending key.
    assert(key_pending_ && "a value inside an object needs its key first");
    key_pending_ = false;
    return true;
  }
  if (!top.empty) out_ += ',';
  top.empty = false;
  // Elements sit one level deeper than their bracket: an element of an array that is inside an
  // object gets depth 2, so four spaces.
  if (layout_ == Layout::Indented) newline_and_indent(levels_.size());
  return true;
}

void Writer::newline_and_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

Writer& Writer::begin_object() {
  if (before_value()) {
    out_ += '{';
    levels_.push_back(Level{true});
  }
  return *this;
}

Writer& Writer::begin_array() {
  if (before_value()) {
    out_ += '[';
    levels_.push_back(Level{false});
  }
  return *this;
}

Writer& Writer::end_object() { return close(true, '}'); }
Writer& Writer::end_array() { return close(false, ']'); }

Writer& Writer::close(bool is_object, char bracket) {
  if (error_) return *this;
  assert(!levels_.empty() && levels_.back().is_object == is_object && !key_pending_);
  (void)is_object;
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  // After the pop, the closing bracket lines up at the parent's depth; an empty level writes no
  // line break, which gives {} or [].
  if (layout_ == Layout::Indented && !empty) newline_and_indent(levels_.size());
  out_ += bracket;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  if (error_) return *this;
  assert(!levels_.empty() && levels_.back().is_object && !key_pending_);
  Level& top = levels_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (layout_ == Layout::Indented) newline_and_indent(levels_.size());
  // The comma and indentation for this member are already written; fail cuts them away along with
  // everything else.
  if (!append_string(out_, name)) return fail("string contains invalid UTF-8 characters");
  out_ += layout_ == Layout::Indented ? ": " : ":";
  key_pending_ = true;
  return *this;
}

Writer& Writer::null() {
  if (before_value()) out_ += "null";
  return *this;
}

Writer& Writer::value(bool b) {
  if (before_value()) out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::value(std::string_view text) {
  if (before_value() && !append_string(out_, text)) {
    return fail("string contains invalid UTF-8 characters");
  }
  return *this;
}

Writer& Writer::signed_integer(std::int64_t n) {
  if (before_value()) {
    // 24 bytes hold the longest 64-bit text, -9223372036854775808, which has 20 characters.
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
  }
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t n) {
  if (before_value()) {
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
  }
  return *this;
}

Writer& Writer::value(double d) {
  if (error_) return *this;
  // Checked before before_value, so a rejected number writes no separator first.
  if (!std::isfinite(d)) return fail("a number that is not finite has no JSON form");
  if (before_value()) {
    // The shortest text that reads back as the same double, kept a float
    // by a decimal point or an exponent.
    char buf[40];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out_ += text;
    // 1.0 prints as "1" and becomes "1.0"; 1e21 prints as "1e+21" and is left as it is. Either way
    // the text reads back as a float.
    if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  }
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return null();
    case Kind::Bool: return value(*v.as_bool());
    case Kind::Unsigned: return unsigned_integer(*v.as_unsigned());
    case Kind::Signed: return signed_integer(*v.as_signed());
    case Kind::Float: return value(*v.as_float());
    case Kind::String: return value(std::string_view(*v.as_string()));
    case Kind::Array:
      begin_array();
      // Recursion follows the tree's nesting; once a nested call fails, every remaining call
      // returns at once.
      for (const Value& item : *v.as_array()) value(item);
      return end_array();
    case Kind::Object:
      begin_object();
      for (const Member& m : *v.as_object()) {
        key(m.key);
        value(m.value);
      }
      return end_object();
  }
  return *this;
}

Writer& Writer::fail(std::string message) {
  if (!error_) {
    // Only the first error is kept; later failures leave both it and the buffer untouched.
    error_ = Error(ErrorKind::Write, std::move(message));
    // Nothing of a text that cannot be written may reach a reader.
    out_.resize(start_);
  }
  return *this;
}

Result<void, Error> Writer::finish() const {
  // The error is checked before the assertion, so a text abandoned inside an open level still
  // reports its error.
  if (error_) return std::unexpected(*error_);
  assert(levels_.empty() && "every object and array must be closed");
  return {};
}

Result<std::string, Error> to_text(const Value& v, Layout layout) {
  // Starting from a fresh buffer means a failure leaves it empty rather than holding part of a
  // text.
  std::string out;
  Writer w(out, layout);
  w.value(v);
  if (auto done = w.finish(); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace zelk::json
