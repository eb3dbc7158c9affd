// Work that may block for good, such as a third-party stack's state change:
// each job runs on a thread of its own that nobody joins. The caller waits
// for the result with a bound of its own and goes on without it when the
// bound passes; a stopping process does not wait for such a thread either.
#pragma once

#include <exception>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/channel.hpp"

namespace zelk::runtime {

// What a job's `fn()` gives its caller; `std::monostate` for a void job.
template <class F>
using DetachedResult =
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate, std::invoke_result_t<F&>>;

// Starts `fn()` on a new detached thread; its result arrives on the returned
// receiver (nothing once the receiver is dropped). An exception escaping
// `fn` ends the process, as everywhere in the runtime.
template <class F>
OneshotReceiver<DetachedResult<F>> run_detached(F fn) {
  auto [tx, rx] = oneshot<DetachedResult<F>>();
  std::thread([fn = std::move(fn), tx = std::move(tx)]() mutable {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        fn();
        (void)tx.send(std::monostate{});
      } else {
        (void)tx.send(fn());
      }
    } catch (...) {
      std::terminate();  // inside the handler, so the exception is still current
    }
  }).detach();
  return std::move(rx);
}

}  // namespace zelk::runtime
