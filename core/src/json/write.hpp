// Writing JSON texts, compact for messages and lines, indented for files.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/errors.hpp"
#include "json/value.hpp"

namespace zelk::json {

enum class Layout : std::uint8_t {
  // No blanks and no line breaks: a line feed can only end a message.
  Compact,
  // serde_json's pretty form: one member or element a line, two spaces a
  // level, ": " after a key, "{}" and "[]" when empty, no final line feed.
  Indented,
};

// Appends one JSON text to a caller's buffer, members and elements in the
// order they are written. Texts get the standard escapes (\" \\ \b \f \n \r
// \t, other control characters as \u00XX with lowercase hex digits) and
// everything else as UTF-8. A text that is not valid UTF-8, or a number that
// is not finite, has no JSON form: the writer then cuts the buffer back to
// what it held at the start, ignores every later call and `finish` reports
// the error. Owned by the writing function; it borrows the buffer.
class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::Compact);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The next member's name; inside an object, before each value.
  Writer& key(std::string_view name);

  Writer& null();
  Writer& value(std::nullptr_t) { return null(); }
  Writer& value(bool b);
  Writer& value(std::string_view text);
  Writer& value(const char* text) { return value(std::string_view(text)); }
  Writer& value(const std::string& text) { return value(std::string_view(text)); }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Writer& value(T n) {
    if constexpr (std::is_signed_v<T>) {
      return signed_integer(static_cast<std::int64_t>(n));
    } else {
      return unsigned_integer(static_cast<std::uint64_t>(n));
    }
  }
  Writer& value(double d);
  Writer& value(const Value& v);
  // Nothing is written as null: optional members are never left out.
  template <class T>
  Writer& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }

  // An array of the elements, each written by its own `value`.
  template <class T, class A>
  Writer& value(const std::vector<T, A>& items) {
    return elements(items);
  }
  template <class T, std::size_t N>
  Writer& value(const std::array<T, N>& items) {
    return elements(items);
  }

  // key(name).value(v)
  template <class T>
  Writer& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  bool ok() const { return !error_.has_value(); }
  // The first error, or success once the text is complete.
  Result<void, Error> finish() const;

 private:
  struct Level {
    bool is_object;
    bool empty = true;
  };

  template <class Items>
  Writer& elements(const Items& items) {
    begin_array();
    for (const auto& item : items) value(item);
    return end_array();
  }

  // Separator and indentation before a value, an array element or a key.
  bool before_value();
  void newline_and_indent(std::size_t depth);
  Writer& close(bool is_object, char bracket);
  Writer& signed_integer(std::int64_t n);
  Writer& unsigned_integer(std::uint64_t n);
  Writer& fail(std::string message);

  std::string& out_;
  std::size_t start_;
  Layout layout_;
  std::vector<Level> levels_;
  bool key_pending_ = false;
  std::optional<Error> error_;
};

// The whole text of `v`.
Result<std::string, Error> to_text(const Value& v, Layout layout = Layout::Compact);

}  // namespace zelk::json
