// Bounded waits on a task run on a runtime, for the test's own thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/limits.hpp"

namespace zelk::test {

// Runs `task` on `rt` until it ends or `limit` of real time passes. When the
// limit comes first the task is cancelled, the failure names `awaited`, and
// nothing is returned.
template <class T>
std::optional<T> within(runtime::Runtime& rt, std::string_view awaited, boost::asio::awaitable<T> task,
                        std::chrono::milliseconds limit = allowing(kHandOff)) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = [](boost::asio::awaitable<T> task,
                  std::chrono::milliseconds limit) -> boost::asio::awaitable<std::variant<T, std::monostate>> {
    co_return co_await (std::move(task) || runtime::default_clock().sleep_for(limit));
  };
  auto got = rt.block_on(raced(std::move(task), limit));
  if (got.index() == 1) {
    ADD_FAILURE() << "waited " << limit.count() << " ms for " << awaited;
    return std::nullopt;
  }
  return std::move(std::get<0>(got));
}

}  // namespace zelk::test
