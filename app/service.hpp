// The Windows service "ZelkRemoteHost": its entry under the dispatcher, the
// control handler, and installing and removing it.
//
// The service process has two threads: the dispatcher's (the main thread),
// which runs the control handler, and the service main's, which becomes the
// agent supervisor. One control channel of `ServiceSignal` joins them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "runtime/channel.hpp"

namespace zelk::service {

inline constexpr std::string_view kServiceName = "ZelkRemoteHost";
inline constexpr std::string_view kTarget = "zelk_remote_app::service";

// What the control handler tells the supervisor. The supervisor asks the
// system for the console session itself.
enum class ServiceSignal { Stop, SessionChanged };

// The control handler's context: the sending end of the control channel,
// released after a stop, shutdown or pre-shutdown control. Used by the handler
// on the dispatcher's thread and by the service main, which fills it and
// releases it last; `mutex_` guards `sender_`.
class ControlContext {
 public:
  ControlContext() = default;
  explicit ControlContext(runtime::Sender<ServiceSignal> sender) : sender_(std::move(sender)) {}

  void reset(runtime::Sender<ServiceSignal> sender);
  // A send after the release, or to a receiver that is gone, does nothing.
  void send(ServiceSignal signal);
  void release();

 private:
  std::mutex mutex_;
  runtime::Sender<ServiceSignal> sender_;
};

// Hands `service_main` to the service control dispatcher; returns once the
// service has stopped.
Result<void> run_dispatcher();

// The service entry, run on the dispatcher's service thread. The arguments are
// ignored.
void service_main(std::vector<std::string> args);

// The extended control handler registered for the service; `context` is a
// ControlContext. Answers 0 or 120 (call not implemented).
std::uint32_t control_handler(std::uint32_t control, std::uint32_t event_type, void* event_data,
                              void* context);

Result<void> install_service();
Result<void> uninstall_service();

}  // namespace zelk::service
