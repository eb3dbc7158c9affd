// Error values with a display text.
//
// Every failure that can reach a user travels as a value whose `text()` is a
// short lower-case sentence without a final period, its cause after ": ".
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zelk {

// Anything with a display text.
template <class T>
concept Displayable = requires(const T& e) {
  { e.text() } -> std::convertible_to<std::string>;
};

// An operating-system failure: the system's code and its message for it.
struct OsError {
  int code = 0;
  std::string message;

  // "<message> (os error <code>)"
  std::string text() const;

  // The error for an errno value, with the system's message for it.
  static OsError from_errno(int err);
  // The error for the current value of errno.
  static OsError last();

  friend bool operator==(const OsError&, const OsError&) = default;
};

// A failure known only by its display text (role errors and the like).
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  template <Displayable E>
    requires(!std::same_as<E, Error>)
  Error(const E& e) : text_(e.text()) {}  // NOLINT: any error converts to a role error

  const std::string& text() const { return text_; }

  // The same error with a context in front: "<context>: <text>".
  Error context(std::string_view what) const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

template <class T, class E = Error>
using Result = std::expected<T, E>;

// `std::unexpected` for an error that is built in place.
template <class E>
auto fail(E e) {
  return std::unexpected<E>(std::move(e));
}

// The value of `r` wrapped as a `V` (the variant or message that holds it), or
// its error unchanged.
template <class V, class T, class E>
Result<V, E> widen(Result<T, E> r) {
  if (!r) return fail(std::move(r.error()));
  return V{std::move(*r)};
}

}  // namespace zelk

template <zelk::Displayable T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& e, fmt::format_context& ctx) const {
    const std::string text = e.text();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
