// Waiting on several sources at once:
//
//   auto got = co_await runtime::select(requests, outgoing, clock.sleep_for(5s));
//   switch (got.index()) { case 0: ... std::get<0>(got) ... }
//
// The result holds, at the index of the source that won, what that source's
// `recv` would have yielded (a sleep yields `Elapsed`). When several sources are
// ready at once the winner is drawn at random, so none can starve the others.
// Only the winner is taken from; the others keep their items, also when the
// select itself is cancelled.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait.hpp"

namespace zelk::runtime {

template <class... S>
using SelectResult = std::variant<typename std::remove_cvref_t<S>::item_type...>;

namespace detail {

// Lvalue sources are used in place; temporaries (a fresh sleep) are kept in the
// select's own frame.
template <class S>
using SelectStored = std::conditional_t<std::is_lvalue_reference_v<S>, S, std::remove_cvref_t<S>>;

std::size_t select_draw(std::size_t count);  // uniform in [0, count)

template <class Result, std::size_t I, class Tuple>
bool select_take_one(Tuple& sources, std::optional<Result>& out) {
  auto item = std::get<I>(sources).try_take();
  if (!item) return false;
  out.emplace(std::in_place_index<I>, std::move(*item));
  return true;
}

template <class Result, class Tuple, std::size_t... I>
std::optional<Result> select_take(Tuple& sources, std::size_t which, std::index_sequence<I...>) {
  std::optional<Result> out;
  ((I == which && select_take_one<Result, I>(sources, out)), ...);
  return out;
}

template <class Result, class... Stored>
boost::asio::awaitable<Result> select_loop(std::tuple<Stored...> sources) {
  constexpr std::size_t n = sizeof...(Stored);
  for (;;) {
    check_cancelled(co_await boost::asio::this_coro::cancellation_state);
    std::array<std::size_t, n> ready{};
    std::size_t count = 0;
    std::size_t index = 0;
    std::apply([&](auto&... s) { ((s.ready() ? void(ready[count++] = index++) : void(index++)), ...); },
               sources);
    if (count > 0) {
      const std::size_t which = ready[select_draw(count)];
      if (auto got = select_take<Result>(sources, which, std::index_sequence_for<Stored...>{}))
        co_return std::move(*got);
      continue;  // taken by someone else meanwhile: look again
    }
    co_await std::apply([](auto&... s) { return wait_any(s...); }, sources);
  }
}

}  // namespace detail

// Waits until one of the sources (channel receivers, one-shot and broadcast
// receivers, sleeps) has something and takes it from that source alone.
template <class... S>
  requires(sizeof...(S) > 0 && (detail::Source<std::remove_cvref_t<S>> && ...))
boost::asio::awaitable<SelectResult<S...>> select(S&&... sources) {
  return detail::select_loop<SelectResult<S...>>(
      std::tuple<detail::SelectStored<S>...>(std::forward<S>(sources)...));
}

}  // namespace zelk::runtime
