// The one error value of the JSON layer, worded the way serde_json words its
// errors, since those texts ("missing field `id`", "trailing characters")
// are what other parts of the system show and log.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace zelk::json {

enum class ErrorKind : std::uint8_t {
  Syntax,          // not JSON at all, or invalid UTF-8 inside a string
  RecursionLimit,  // arrays and objects nested deeper than allowed
  Trailing,        // something other than white space after the value
  MissingField,
  DuplicateField,
  UnknownVariant,
  InvalidType,
  InvalidValue,
  InvalidLength,
  Custom,  // a reader's own rule
  Write,   // a value that has no JSON form (invalid UTF-8, a number that is not finite)
};

class Error {
 public:
  Error(ErrorKind kind, std::string message, Position at = {});

  // "missing field `x`"
  static Error missing_field(std::string_view field, Position at = {});
  // "duplicate field `x`"
  static Error duplicate_field(std::string_view field, Position at = {});
  // "unknown variant `x`, expected `a`", "... expected `a` or `b`",
  // "... expected one of `a`, `b`, `c`", "... there are no variants"
  static Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected,
                               Position at = {});
  // "invalid type: {what the value is}, expected {expected}"
  static Error invalid_type(const Value& got, std::string_view expected);
  static Error invalid_type(std::string_view got, std::string_view expected, Position at = {});
  // "invalid value: {got}, expected {expected}"
  static Error invalid_value(std::string_view got, std::string_view expected, Position at = {});
  // "invalid length {n}, expected {expected}"
  static Error invalid_length(std::size_t length, std::string_view expected, Position at = {});

  ErrorKind kind() const { return kind_; }
  // The reason without the position.
  const std::string& message() const { return message_; }
  Position position() const { return position_; }

  // The reason, then " at line L column C" when the position is known.
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::string message_;
  Position position_;
};

}  // namespace zelk::json
