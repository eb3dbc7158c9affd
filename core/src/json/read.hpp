// Typed, strict reading of a parsed `Value` into the program's own types.
//
// The rules and texts are those of serde's derived readers (serde_json): a
// required member that is absent fails ("missing field"), a known member
// given twice fails ("duplicate field"), members with other names are
// ignored (repeated or not), a value must have its exact JSON type, an absent
// optional member reads like null, and of several faults the first in
// document order is reported. Expectation texts ("struct Grants",
// "struct variant Command::Decide") are passed in by the caller.
//
// A record reader is short:
//
//   Result<Grants, json::Error> read_grants(json::ObjectReader r) {
//     Grants g{.input = r.required<bool>("input"),
//              .clipboard = r.required<bool>("clipboard"), ...};
//     return r.finish(std::move(g));
//   }
//   read_grants(json::ObjectReader(value, "struct Grants"));  // nested object
//   outer.flatten([](json::Fields f) { return read_grants(json::ObjectReader(std::move(f))); });
//
// Everything here borrows the `Value` it reads; the tree must outlive it.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "json/errors.hpp"
#include "json/value.hpp"

namespace zelk::json {

// ---------------------------------------------------------------------------
// Single values

Result<bool, Error> read_bool(const Value& v, std::string_view expected = "a boolean");
Result<std::string, Error> read_string(const Value& v, std::string_view expected = "a string");
// A text that goes straight into a wiping buffer (passwords).
Result<SecretBuffer, Error> read_secret(const Value& v, std::string_view expected = "a string");

template <class T>
constexpr std::string_view integer_name() {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}

// An integer of exactly T's range. A float (1.5, 1.0, 1e3, -0) fails with
// "invalid type"; an integer outside the range (-1 or 300 for u8) with
// "invalid value: integer `300`, expected u8". `std::size_t` is u64 here;
// pass "usize" where that is the expected name.
template <std::integral T>
  requires(!std::same_as<T, bool>)
Result<T, Error> read_integer(const Value& v, std::string_view expected = integer_name<T>()) {
  if (const auto u = v.as_unsigned()) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(*u);
    return std::unexpected(Error::invalid_value(v.unexpected(), expected, v.position()));
  }
  if (const auto s = v.as_signed()) {
    if constexpr (std::is_signed_v<T>) {
      if (*s >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(*s);
    }
    return std::unexpected(Error::invalid_value(v.unexpected(), expected, v.position()));
  }
  return std::unexpected(Error::invalid_type(v, expected));
}

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
template <class T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class>
inline constexpr bool unsupported = false;
}  // namespace detail

// What a reading function yields: F(const Value&) -> Result<T, Error> gives T.
template <class F>
using read_result_t = typename std::invoke_result_t<F&, const Value&>::value_type;

template <class F>
auto list_of(F read_element, std::string_view expected = "a sequence");

template <std::size_t N, class F>
auto array_of(F read_element);

// The reader of T by its usual rules: bool, std::string, SecretBuffer, the
// integer types, std::optional<T> (null gives nothing), std::vector<T> and
// std::array<T, N> (exactly N elements).
template <class T>
Result<T, Error> read(const Value& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v);
  } else if constexpr (std::is_same_v<T, SecretBuffer>) {
    return read_secret(v);
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer<T>(v);
  } else if constexpr (detail::is_optional<T>::value) {
    using U = typename T::value_type;
    if (v.is_null()) return T{};
    return widen<T>(read<U>(v));
  } else if constexpr (detail::is_vector<T>::value) {
    using U = typename T::value_type;
    return list_of([](const Value& e) { return read<U>(e); })(v);
  } else if constexpr (detail::is_std_array<T>::value) {
    using U = typename T::value_type;
    return array_of<std::tuple_size_v<T>>([](const Value& e) { return read<U>(e); })(v);
  } else {
    static_assert(detail::unsupported<T>, "no JSON reader for this type: pass a reading function");
  }
}

// The reader of T with another expectation text, such as
// expecting<std::uint64_t>("usize") or expecting<std::string>("path string").
template <class T>
auto expecting(std::string_view expected) {
  return [expected](const Value& v) -> Result<T, Error> {
    if constexpr (std::is_same_v<T, bool>) {
      return read_bool(v, expected);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return read_string(v, expected);
    } else if constexpr (std::is_same_v<T, SecretBuffer>) {
      return read_secret(v, expected);
    } else if constexpr (std::is_integral_v<T>) {
      return read_integer<T>(v, expected);
    } else {
      static_assert(detail::unsupported<T>, "expecting<T> takes a boolean, text or integer type");
    }
  };
}

// A reader of an array whose every element `read_element` takes; anything
// but an array fails with "invalid type: ..., expected a sequence".
template <class F>
auto list_of(F read_element, std::string_view expected) {
  using T = read_result_t<F>;
  return [read_element = std::move(read_element), expected](const Value& v)
             -> Result<std::vector<T>, Error> {
    const Array* items = v.as_array();
    if (!items) return std::unexpected(Error::invalid_type(v, expected));
    std::vector<T> out;
    out.reserve(items->size());
    for (const Value& item : *items) {
      auto r = std::invoke(read_element, item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  };
}

// A reader of an array of exactly N elements: fewer fail with "invalid
// length 3, expected an array of length 4", more with "invalid length 5,
// expected 4 elements in sequence".
template <std::size_t N, class F>
auto array_of(F read_element) {
  using T = read_result_t<F>;
  static_assert(std::is_default_constructible_v<T>);
  return [read_element = std::move(read_element)](const Value& v) -> Result<std::array<T, N>, Error> {
    const std::string expected = "an array of length " + std::to_string(N);
    const Array* items = v.as_array();
    if (!items) return std::unexpected(Error::invalid_type(v, expected));
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N && i < items->size(); ++i) {
      auto r = std::invoke(read_element, (*items)[i]);
      if (!r) return std::unexpected(std::move(r.error()));
      out[i] = std::move(*r);
    }
    if (items->size() < N) {
      return std::unexpected(Error::invalid_length(items->size(), expected, v.position()));
    }
    if (items->size() > N) {
      return std::unexpected(Error::invalid_length(
          items->size(), std::to_string(N) + " elements in sequence", v.position()));
    }
    return out;
  };
}

// The index of `name` in `names`, or "unknown variant `x`, expected ...".
Result<std::size_t, Error> match_name(std::string_view name, std::span<const std::string_view> names,
                                      Position at = {});

// ---------------------------------------------------------------------------
// Objects

// Some members of one object, in document order: all of them, or those left
// once a tag or an enclosing record's own members are taken out. Borrows the
// tree.
class Fields {
 public:
  Fields() = default;
  Fields(std::vector<const Member*> members, Position end)
      : members_(std::move(members)), end_(end) {}
  // Every member of `object`, which must be an object.
  static Fields of(const Value& object);
  static Fields of(Value&& object) = delete;

  std::span<const Member* const> members() const { return members_; }
  std::size_t size() const { return members_.size(); }
  // Where the object closed: the position of a missing-field error.
  Position end() const { return end_; }

 private:
  std::vector<const Member*> members_;
  Position end_;
};

struct Variant;

// Reads one record from an object's members. Each call takes its member by
// name and records a fault if there is one; `finish` reports the fault that
// comes first in document order (faults of members in member order, then, in
// call order, missing members and faults of `flatten` and `fail`). A failed
// call returns a default-constructed value. Lives on the reading function's
// stack, for one object.
class ObjectReader {
 public:
  // The value must be an object, else "invalid type: ..., expected {expected}".
  ObjectReader(const Value& value, std::string_view expected);
  // The reader keeps pointers into the tree: it cannot read a temporary.
  ObjectReader(Value&& value, std::string_view expected) = delete;
  // The payload of an externally tagged struct variant; the bare name fails
  // with "invalid type: unit variant, expected struct variant".
  ObjectReader(const Variant& variant, std::string_view expected);
  // Members already known to come from an object (a tagged or flat record).
  explicit ObjectReader(Fields fields);

  template <class T>
  T required(std::string_view key) {
    return required(key, [](const Value& v) { return read<T>(v); });
  }
  template <class F>
  read_result_t<F> required(std::string_view key, F&& read_value) {
    using T = read_result_t<F>;
    static_assert(std::is_default_constructible_v<T>);
    std::size_t index = 0;
    const Member* m = claim(key, index);
    if (!m) {
      if (is_object_) record(after_members(), Error::missing_field(key, end_));
      return T{};
    }
    return take(index, std::invoke(read_value, m->value));
  }

  // Absent and null both give nothing.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    return optional(key, [](const Value& v) { return read<T>(v); });
  }
  template <class F>
  std::optional<read_result_t<F>> optional(std::string_view key, F&& read_value) {
    using T = read_result_t<F>;
    std::size_t index = 0;
    const Member* m = claim(key, index);
    if (!m || m->value.is_null()) return std::nullopt;
    auto r = std::invoke(read_value, m->value);
    if (!r) {
      record(index, std::move(r.error()));
      return std::nullopt;
    }
    return std::optional<T>(std::move(*r));
  }

  // Absent gives `fallback`; null is read like any other value (and so
  // fails for a boolean).
  template <class T>
  T defaulted(std::string_view key, T fallback) {
    return defaulted(key, [](const Value& v) { return read<T>(v); }, std::move(fallback));
  }
  template <class F, class T>
  read_result_t<F> defaulted(std::string_view key, F&& read_value, T fallback) {
    std::size_t index = 0;
    const Member* m = claim(key, index);
    if (!m) return read_result_t<F>(std::move(fallback));
    return take(index, std::invoke(read_value, m->value));
  }

  // Reads a record that stands flat among this object's members from the
  // members that no call has taken so far; call it after the others.
  // `read_fields` is F(Fields) -> Result<T, Error>.
  template <class F>
  auto flatten(F&& read_fields) {
    using T = typename std::invoke_result_t<F&, Fields>::value_type;
    static_assert(std::is_default_constructible_v<T>);
    if (!is_object_) return T{};
    auto r = std::invoke(read_fields, rest());
    if (!r) {
      record(after_members(), std::move(r.error()));
      return T{};
    }
    return std::move(*r);
  }

  // The members that no call has taken so far.
  Fields rest() const;

  // A fault of the caller's own, ranked after the members' faults.
  void fail(Error error) { record(after_members(), std::move(error)); }

  bool ok() const { return !error_.has_value(); }
  Result<void, Error> finish();
  template <class T>
  Result<T, Error> finish(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  const Member* claim(std::string_view key, std::size_t& index);
  void record(std::size_t order, Error error);
  std::size_t after_members() { return members_.size() + sequence_++; }

  template <class T>
  T take(std::size_t index, Result<T, Error> r) {
    if (!r) {
      record(index, std::move(r.error()));
      return T{};
    }
    return std::move(*r);
  }

  std::vector<const Member*> members_;
  std::vector<bool> claimed_;
  Position end_;
  bool is_object_ = true;
  std::optional<Error> error_;
  std::size_t error_order_ = 0;
  std::size_t sequence_ = 0;
};

// ---------------------------------------------------------------------------
// Tagged enumerations

// An externally tagged value: a bare name for a variant without data, or an
// object whose only member is the variant name with the payload as its value.
struct Variant {
  std::size_t index = 0;
  const Value* payload = nullptr;  // nothing when written as the bare name
  Position at;                     // where the name stands

  // A variant without data: the bare name, or a payload of null.
  Result<void, Error> unit() const;
  // A variant that wraps one value; the bare name fails with
  // "invalid type: unit variant, expected newtype variant".
  template <class F>
  Result<read_result_t<F>, Error> newtype(F&& read_value) const {
    if (!payload) {
      return std::unexpected(Error::invalid_type("unit variant", "newtype variant", at));
    }
    return std::invoke(read_value, *payload);
  }
};

// Reads which variant `v` is. A string names a variant; an object must have
// exactly one member, whose name does; a name outside `names` fails with
// "unknown variant"; any other value with "invalid type: ..., expected
// {expected}" (such as "enum Command"). What the payload must be is up to
// the caller (`Variant::unit`, `Variant::newtype`, `ObjectReader`).
Result<Variant, Error> read_variant(const Value& v, std::span<const std::string_view> names,
                                    std::string_view expected);
Result<Variant, Error> read_variant(Value&& v, std::span<const std::string_view> names,
                                    std::string_view expected) = delete;  // keeps a pointer into v

// An internally tagged object: the tag member may stand anywhere among the
// members; `fields` are all the others, for the variant's own reader.
struct Tagged {
  std::size_t index = 0;
  Fields fields;
};

// Reads the tag member `tag` of an object. Not an object: "invalid type:
// ..., expected {expected}" (such as "internally tagged enum Event"); no tag:
// "missing field `kind`"; two: "duplicate field `kind`"; a tag value outside
// `names`: "unknown variant"; one that is not a string: "invalid type: ...,
// expected variant identifier".
Result<Tagged, Error> read_tagged(const Value& v, std::string_view tag,
                                  std::span<const std::string_view> names, std::string_view expected);
Result<Tagged, Error> read_tagged(Value&& v, std::string_view tag,
                                  std::span<const std::string_view> names,
                                  std::string_view expected) = delete;  // keeps pointers into v
// The same over members already taken from an object, for a record with its
// own tag that stands flat in a tagged message (a call inside an event).
Result<Tagged, Error> read_tagged(const Fields& fields, std::string_view tag,
                                  std::span<const std::string_view> names);

}  // namespace zelk::json
