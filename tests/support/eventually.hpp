// Waiting in tests for something another thread or process does.
#pragma once

#include <chrono>
#include <thread>

namespace zelk::test {

// Waits until `predicate` holds, checking every 10 ms, at most `limit`.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zelk::test
