// Waiting in tests for something another thread or process does.
#pragma once

#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/limits.hpp"

namespace zelk::test {

// Waits until `predicate` holds, checking every 10 ms, at most `limit`.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = allowing(kHandOff)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The same, for an assertion: when the limit runs out the failure names what
// was awaited and for how long, e.g.
//   ASSERT_TRUE(test::eventually("the agent serving", [&] { return logged(kServing); }));
template <class Predicate>
::testing::AssertionResult eventually(std::string_view awaited, Predicate predicate,
                                      std::chrono::milliseconds limit = allowing(kHandOff)) {
  if (eventually(std::move(predicate), limit)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << awaited;
}

}  // namespace zelk::test
