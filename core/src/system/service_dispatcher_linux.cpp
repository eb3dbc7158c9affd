// Stand-in for the service control manager: the process is taken as started by
// the system's service manager (systemd sends SIGTERM to stop a unit), so the
// dispatcher runs the service main on its own thread and turns SIGINT and
// SIGTERM into the stop control, delivered to the handler on this thread.
#include "system/service_dispatcher.hpp"

#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "system/stop_signal.hpp"

namespace zelk::system::service {
namespace {

// Shared by the dispatcher's thread and the service thread under `mutex`.
struct DispatcherState {
  std::mutex mutex;
  ControlHandler handler;
  Status status;
};

DispatcherState& state() {
  static DispatcherState instance;
  return instance;
}

}  // namespace

Result<void, OsError> start_dispatcher(std::string_view /*service_name*/, ServiceMain main) {
  boost::asio::io_context io;
  // Each stop signal becomes one stop control, delivered on this thread as the
  // service control manager delivers controls on the dispatcher's thread.
  boost::asio::co_spawn(
      io,
      []() -> boost::asio::awaitable<void> {
        for (;;) {
          co_await stop_signal();
          ControlHandler handler;
          {
            std::lock_guard lock(state().mutex);
            handler = state().handler;
          }
          if (handler) handler(kControlStop, 0);
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });

  std::thread service_thread([&] {
    main({});
    boost::asio::post(io, [&] { io.stop(); });
  });
  io.run();
  service_thread.join();
  std::lock_guard lock(state().mutex);
  state().handler = nullptr;
  return {};
}

Result<void, OsError> register_control_handler(std::string_view /*service_name*/,
                                               ControlHandler handler) {
  std::lock_guard lock(state().mutex);
  state().handler = std::move(handler);
  return {};
}

Result<void, OsError> set_status(const Status& status) {
  std::lock_guard lock(state().mutex);
  state().status = status;
  return {};
}

}  // namespace zelk::system::service
