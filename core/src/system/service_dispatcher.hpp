// The service control manager's side of a service process: the dispatcher that
// runs the service main on a thread of its own, the control handler that the
// dispatcher calls on the process's main thread, and the status reports.
//
// Shaped after StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW and
// SetServiceStatus; service_dispatcher_linux.cpp is a stand-in host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zelk::system::service {

// Control codes, numbered as the service control manager numbers them.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlPowerEvent = 13;
inline constexpr std::uint32_t kControlSessionChange = 14;
inline constexpr std::uint32_t kControlPreshutdown = 15;

// Answers of a control handler.
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kCallNotImplemented = 120;  // ERROR_CALL_NOT_IMPLEMENTED

// States and accepted controls of a status report.
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateRunning = 4;
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;
inline constexpr std::uint32_t kAcceptSessionChange = 0x80;

// The Win32 exit code that says "see the service-specific code".
inline constexpr std::uint32_t kServiceSpecificError = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR

// The entry of the service, called on a thread the dispatcher creates, with the
// start arguments converted to owned strings.
using ServiceMain = void (*)(std::vector<std::string> args);

// The extended control handler (HandlerEx): runs on the dispatcher's thread
// and answers kNoError or a system error code. `context` is the pointer given
// at registration and must stay valid for every later call.
using ControlHandler = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type,
                                         void* event_data, void* context);

// One SERVICE_STATUS of an own-process service; check point and wait hint are
// always zero.
struct Status {
  std::uint32_t state = kStateStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  friend bool operator==(const Status&, const Status&) = default;
};

// Runs the dispatcher on the calling thread with one service; returns once the
// service main has returned. Fails when the process was not started as a
// service (and, in the stand-in, when the service stopped with a failure exit
// code, so that the process exit code carries it).
Result<void, OsError> start_dispatcher(std::string_view service_name, ServiceMain main);

// Registers the handler of the running service; called by the service main.
Result<void, OsError> register_control_handler(std::string_view service_name, ControlHandler handler,
                                               void* context);

// Reports the service's state to the service control manager.
Result<void, OsError> set_status(const Status& status);

#ifndef _WIN32
// Test hooks of the stand-in host.

// Delivers a control to the registered handler on the dispatcher's thread, as
// the service control manager would, and returns its answer; nothing when no
// dispatcher runs or no handler is registered.
std::optional<std::uint32_t> deliver_control(std::uint32_t control, std::uint32_t event_type);

// Every status reported since the dispatcher last started, oldest first.
std::vector<Status> reported_statuses();
#endif

}  // namespace zelk::system::service
