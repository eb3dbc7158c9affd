// The service control manager's side of a service process: the dispatcher that
// runs the service main on a thread of its own, the control handler that the
// dispatcher calls on the process's main thread, and the status reports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace zelk::system::service {

// Control codes, numbered as the service control manager numbers them.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlSessionChange = 14;

// States and accepted controls of a status report.
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateRunning = 4;
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;
inline constexpr std::uint32_t kAcceptSessionChange = 0x80;

using ServiceMain = void (*)(std::vector<std::string> args);
// Runs on the dispatcher's thread; answers 0 or a system error code.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type)>;

struct Status {
  std::uint32_t state = kStateStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t exit_code = 0;
};

// Runs the dispatcher on the calling thread with one service; returns once the
// service main has returned. Fails when the process was not started as a service.
Result<void, OsError> start_dispatcher(std::string_view service_name, ServiceMain main);

// Registers the handler of the running service; called by the service main.
Result<void, OsError> register_control_handler(std::string_view service_name, ControlHandler handler);

// Reports the service's state to the service control manager.
Result<void, OsError> set_status(const Status& status);

}  // namespace zelk::system::service
