/*
 * Builds the JSON layer's error values. Each named constructor formats its reason and hands it,
 * with a kind and a position, to the one constructor. `text` adds the position only when it is
 * known.
 */
#include "json/errors.hpp"

#include <utility>

#include <fmt/format.h>

namespace zelk::json {

Error::Error(ErrorKind kind, std::string message, Position at)
    : kind_(kind), message_(std::move(message)), position_(at) {}

Error Error::missing_field(std::string_view field, Position at) {
  return Error(ErrorKind::MissingField, fmt::format("missing field `{}`", field), at);
}

Error Error::duplicate_field(std::string_view field, Position at) {
  return Error(ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", field), at);
}

Error Error::unknown_variant(std::string_view variant, std::span<const std::string_view> expected,
                             Position at) {
  std::string text = fmt::format("unknown variant `{}`, ", variant);
  // The wording depends on how many names there are. For example, {"a","b","c"} falls to the
  // default branch and gives "unknown variant `x`, expected one of `a`, `b`, `c`".
  switch (expected.size()) {
    case 0: text += "there are no variants"; break;
    case 1: text += fmt::format("expected `{}`", expected[0]); break;
    case 2: text += fmt::format("expected `{}` or `{}`", expected[0], expected[1]); break;
    default:
      text += "expected one of ";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("`{}`", expected[i]);
      }
  }
  return Error(ErrorKind::UnknownVariant, std::move(text), at);
}

// Takes both the description of what the value is and its position from the value itself, so
// callers pass neither.
Error Error::invalid_type(const Value& got, std::string_view expected) {
  return invalid_type(got.unexpected(), expected, got.position());
}

Error Error::invalid_type(std::string_view got, std::string_view expected, Position at) {
  return Error(ErrorKind::InvalidType, fmt::format("invalid type: {}, expected {}", got, expected),
               at);
}

Error Error::invalid_value(std::string_view got, std::string_view expected, Position at) {
  return Error(ErrorKind::InvalidValue, fmt::format("invalid value: {}, expected {}", got, expected),
               at);
}

Error Error::invalid_length(std::size_t length, std::string_view expected, Position at) {
  return Error(ErrorKind::InvalidLength, fmt::format("invalid length {}, expected {}", length, expected),
               at);
}

std::string Error::text() const {
  if (!position_.known()) return message_;
  return fmt::format("{} at line {} column {}", message_, position_.line, position_.column);
}

}  // namespace zelk::json
