// Stand-in for the service control manager: the process is taken as started by
// the system's service manager (systemd sends SIGTERM to stop a unit), so the
// dispatcher runs the service main on its own thread and turns SIGINT and
// SIGTERM into the stop control, delivered to the handler on this thread.
// Other controls come from the test hook. Every status report is kept.
#include "system/service_dispatcher.hpp"

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "system/stop_signal.hpp"

namespace zelk::system::service {
namespace {

// Shared by the dispatcher's thread, the service thread and the test hook
// under `mutex`.
struct DispatcherState {
  std::mutex mutex;
  ControlHandler handler = nullptr;
  void* context = nullptr;
  std::vector<Status> statuses;
  boost::asio::io_context* io = nullptr;  // while a dispatcher runs
};

DispatcherState& state() {
  static DispatcherState instance;
  return instance;
}

// On the dispatcher's thread.
std::optional<std::uint32_t> call_handler(std::uint32_t control, std::uint32_t event_type) {
  ControlHandler handler = nullptr;
  void* context = nullptr;
  {
    std::lock_guard lock(state().mutex);
    handler = state().handler;
    context = state().context;
  }
  if (!handler) return std::nullopt;
  return handler(control, event_type, nullptr, context);
}

}  // namespace

Result<void, OsError> start_dispatcher(std::string_view /*service_name*/, ServiceMain main) {
  boost::asio::io_context io;
  {
    std::lock_guard lock(state().mutex);
    state().statuses.clear();
    state().io = &io;
  }
  // Each stop signal becomes one stop control, delivered on this thread as the
  // service control manager delivers controls on the dispatcher's thread.
  boost::asio::co_spawn(
      io,
      []() -> boost::asio::awaitable<void> {
        for (;;) {
          co_await stop_signal();
          call_handler(kControlStop, 0);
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

  std::optional<Status> last;
  {
    std::lock_guard lock(state().mutex);
    state().io = nullptr;
    state().handler = nullptr;
    state().context = nullptr;
    if (!state().statuses.empty()) last = state().statuses.back();
  }
  // The service manager's recovery actions follow the process exit code here.
  if (last && last->win32_exit_code != 0) {
    const auto code = last->win32_exit_code == kServiceSpecificError ? last->service_specific_exit_code
                                                                     : last->win32_exit_code;
    return fail(OsError::from_errno(static_cast<int>(code)));
  }
  return {};
}

Result<void, OsError> register_control_handler(std::string_view /*service_name*/, ControlHandler handler,
                                               void* context) {
  std::lock_guard lock(state().mutex);
  state().handler = handler;
  state().context = context;
  return {};
}

Result<void, OsError> set_status(const Status& status) {
  std::lock_guard lock(state().mutex);
  state().statuses.push_back(status);
  return {};
}

std::optional<std::uint32_t> deliver_control(std::uint32_t control, std::uint32_t event_type) {
  auto answer = std::make_shared<std::promise<std::optional<std::uint32_t>>>();
  auto future = answer->get_future();
  {
    std::lock_guard lock(state().mutex);
    if (!state().io) return std::nullopt;
    boost::asio::post(*state().io, [answer, control, event_type] {
      answer->set_value(call_handler(control, event_type));
    });
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the dispatcher ended before it got to the control
  }
}

std::vector<Status> reported_statuses() {
  std::lock_guard lock(state().mutex);
  return state().statuses;
}

}  // namespace zelk::system::service
