// An immutable JSON document tree, as read from outside input.
//
// Unlike a map-based DOM it keeps what a strict reader has to judge: object
// members in document order with duplicates, unsigned, negative and
// floating-point numbers apart, and where in the text each value ended.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelk::json {

// Where a value or key ends in the parsed text, both counted from 1; line 0
// means unknown (a value built in code).
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  bool known() const { return line != 0; }
  friend bool operator==(const Position&, const Position&) = default;
};

enum class Kind : std::uint8_t {
  Null,
  Bool,
  Unsigned,  // an integer from 0 to 2^64-1
  Signed,    // a negative integer down to -2^63
  Float,     // a fraction, an exponent, "-0", or an integer beyond 64 bits
  String,
  Array,
  Object,
};

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

// A plain value: built once, then only read. Copies are deep. String contents
// are overwritten with zeros when released, since a tree may carry a password
// on its way to a wiping buffer.
class Value {
 public:
  Value() = default;  // null
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  static Value null() { return Value(); }
  static Value boolean(bool b);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  static Value integer(T n) {
    if constexpr (std::is_signed_v<T>) {
      return signed_integer(static_cast<std::int64_t>(n));
    } else {
      return unsigned_integer(static_cast<std::uint64_t>(n));
    }
  }
  static Value floating(double d);
  static Value string(std::string s);
  static Value array(Array items);
  static Value object(Object members);

  // The same value carrying a text position (used by the parser).
  Value with_position(Position at) &&;

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // Each gives the content when the value is of that kind, else nothing.
  std::optional<bool> as_bool() const;
  std::optional<std::uint64_t> as_unsigned() const;
  std::optional<std::int64_t> as_signed() const;  // Kind::Signed only
  std::optional<double> as_float() const;         // Kind::Float only
  const std::string* as_string() const;
  const Array* as_array() const;
  const Object* as_object() const;

  // The first member named `key` of an object; nothing for other kinds.
  const Value* find(std::string_view key) const;

  Position position() const { return position_; }

  // How a reading error names this value: `string "abc"`, "integer `5`",
  // "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
  std::string unexpected() const;

  // Structural equality; positions are ignored.
  friend bool operator==(const Value& a, const Value& b);

 private:
  static Value signed_integer(std::int64_t n);
  static Value unsigned_integer(std::uint64_t n);
  void wipe_string() noexcept;

  // Alternative order matches `Kind`.
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;
  Position position_;
};

struct Member {
  std::string key;
  Value value;
  Position key_position;  // where the key's closing quote stands

  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

}  // namespace zelk::json
