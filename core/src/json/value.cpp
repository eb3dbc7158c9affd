/*
 * Holds one JSON value as a variant whose alternative index doubles as its Kind, with a text
 * position kept beside it but left out of equality. Non-negative signed integers are folded into
 * the unsigned alternative, so each number has one form. The destructor and both assignments wipe
 * the current string before it can be released or replaced, and a move also wipes the source
 * afterwards. Accessors and find read the tree in place, and unexpected renders a value for error
 * messages through two local text helpers.
 */
#include "json/value.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/secret.hpp"

namespace zelk::json {

Value::~Value() { wipe_string(); }

Value::Value(const Value&) = default;

Value::Value(Value&& other) noexcept : data_(std::move(other.data_)), position_(other.position_) {
  // A short string is copied, not moved, so the source's bytes stay behind.
  other.wipe_string();
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Wipes the old string before the variant assignment can release or reuse its buffer.
    wipe_string();
    data_ = other.data_;
    position_ = other.position_;
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    wipe_string();
    data_ = std::move(other.data_);
    position_ = other.position_;
    // The moved-from variant may still hold a string (a short one is copied), so its bytes are
    // wiped too.
    other.wipe_string();
  }
  return *this;
}

void Value::wipe_string() noexcept {
  if (auto* s = std::get_if<std::string>(&data_)) {
    // Covers the whole capacity, not just the size, so bytes left behind by earlier, longer
    // contents are reached as well; clear then leaves an empty string.
    zelk::wipe(s->data(), s->capacity());
    s->clear();
  }
}

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

Value Value::signed_integer(std::int64_t n) {
  // Non-negative values take the unsigned form, so integer(5) and integer(5u) compare equal; only
  // negatives such as -3 become Kind::Signed.
  if (n >= 0) return unsigned_integer(static_cast<std::uint64_t>(n));
  Value v;
  v.data_.emplace<std::int64_t>(n);
  return v;
}

Value Value::unsigned_integer(std::uint64_t n) {
  Value v;
  v.data_.emplace<std::uint64_t>(n);
  return v;
}

Value Value::floating(double d) {
  Value v;
  v.data_.emplace<double>(d);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.data_.emplace<std::string>(std::move(s));
  return v;
}

Value Value::array(Array items) {
  Value v;
  v.data_.emplace<Array>(std::move(items));
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.data_.emplace<Object>(std::move(members));
  return v;
}

// Callable only on a temporary, and moves the value out so the tree is not copied.
Value Value::with_position(Position at) && {
  position_ = at;
  return std::move(*this);
}

std::optional<bool> Value::as_bool() const {
  if (const auto* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_unsigned() const {
  if (const auto* n = std::get_if<std::uint64_t>(&data_)) return *n;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_signed() const {
  if (const auto* n = std::get_if<std::int64_t>(&data_)) return *n;
  return std::nullopt;
}

std::optional<double> Value::as_float() const {
  if (const auto* d = std::get_if<double>(&data_)) return *d;
  return std::nullopt;
}

const std::string* Value::as_string() const { return std::get_if<std::string>(&data_); }
const Array* Value::as_array() const { return std::get_if<Array>(&data_); }
const Object* Value::as_object() const { return std::get_if<Object>(&data_); }

// Linear scan in document order, so with duplicate keys the first member wins.
const Value* Value::find(std::string_view key) const {
  if (const auto* members = as_object()) {
    for (const auto& m : *members) {
      if (m.key == key) return &m.value;
    }
  }
  return nullptr;
}

namespace {

// Floats are named the way serde shows them: plain decimal digits, never an
// exponent, and always a decimal point.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[400];
  // Fixed format never uses an exponent: 1e20 gives "100000000000000000000" and gets ".0"
  // appended, while 1.5 already has its point and stays "1.5".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// A text quoted with the escapes of a debug display.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string Value::unexpected() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", std::get<bool>(data_));
    case Kind::Unsigned: return fmt::format("integer `{}`", std::get<std::uint64_t>(data_));
    case Kind::Signed: return fmt::format("integer `{}`", std::get<std::int64_t>(data_));
    case Kind::Float: return fmt::format("floating point `{}`", float_text(std::get<double>(data_)));
    case Kind::String: return "string " + debug_quoted(std::get<std::string>(data_));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "unknown";
}

// Compares only the variants, so kinds and contents must match, recursing through arrays and
// members; positions are ignored.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace zelk::json
