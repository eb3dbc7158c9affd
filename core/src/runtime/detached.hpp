// Work that may block for good, such as a third-party stack's state change:
// each job runs on a thread of its own that nobody joins. The caller waits
// for the result with a bound of its own and goes on without it when the
// bound passes. A process on its way out waits a bounded time for the jobs
// still running (`wait_for_detached_jobs`), so that none of them is still at
// work while the process's static objects go.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace zelk::runtime {

namespace detail {

// The detached jobs that still run in this process. Never destroyed: a job
// may end while the process's static objects go.
ThreadCount& detached_jobs();

}  // namespace detail

// Waits at most `limit` for every detached job started so far to end; whether
// none is left. For a process's last steps, after its runtimes are gone.
bool wait_for_detached_jobs(std::chrono::milliseconds limit);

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
  detail::detached_jobs().add();
  try {
    std::thread([job = std::optional<F>(std::move(fn)), tx = std::move(tx)]() mutable {
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
          (*job)();
          (void)tx.send(std::monostate{});
        } else {
          (void)tx.send((*job)());
        }
      } catch (...) {
        std::terminate();  // inside the handler, so the exception is still current
      }
      // What the job holds (a pipeline, a stack's objects) is released as
      // part of it, before the count drops.
      job.reset();
      detail::detached_jobs().remove();
    }).detach();
  } catch (...) {
    detail::detached_jobs().remove();
    throw;
  }
  return std::move(rx);
}

}  // namespace zelk::runtime
