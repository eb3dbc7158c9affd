// Helpers for std::variant: one callable made of several lambdas, and a call
// chosen by an alternative's index but written against its type.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/panic.hpp"

namespace zelk {

// std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, v);
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Calls `f(std::type_identity<A>{})` for the alternative A of `Variant` at
// `index`, so that a reader that has matched a tag to its index dispatches on
// types rather than on numbers. Every call must return the same type; an
// index out of range is a fault of the caller.
template <class Variant, class F>
decltype(auto) with_alternative(std::size_t index, F&& f) {
  using R = std::invoke_result_t<F&, std::type_identity<std::variant_alternative_t<0, Variant>>>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> R {
    using Call = R (*)(F&);
    static constexpr Call kCalls[] = {
        +[](F& g) -> R { return g(std::type_identity<std::variant_alternative_t<I, Variant>>{}); }...};
    if (index >= sizeof...(I)) panic("variant alternative out of range");
    return kCalls[index](f);
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

}  // namespace zelk
