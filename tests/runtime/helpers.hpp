// Small drivers for running coroutines on a test's own io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace zelk::runtime::testing {

// Runs everything that is ready now on the caller's thread, nothing more.
inline void poll(boost::asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

// Runs `task` to its end on the caller's thread and returns its result.
template <class T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  auto result = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.restart();
  ctx.run();
  return result.get();
}

// A task started on `ctx` whose result a test can look at while it runs.
// Lives on the test's thread, which also runs `ctx`.
template <class T>
class Watched {
 public:
  Watched(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
    boost::asio::co_spawn(ctx, std::move(task), [this](std::exception_ptr e, T value) {
      error_ = e;
      if (!e) value_.emplace(std::move(value));
      done_ = true;
    });
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  bool done() const { return done_; }
  const std::optional<T>& value() const { return value_; }
  std::exception_ptr error() const { return error_; }

 private:
  bool done_ = false;
  std::optional<T> value_;
  std::exception_ptr error_;
};

}  // namespace zelk::runtime::testing
