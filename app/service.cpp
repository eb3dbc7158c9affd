#include "service.hpp"

#include "crashes.hpp"
#include "logging.hpp"
#include "logging/log.hpp"
#include "service/supervisor.hpp"
#include "system/named_event.hpp"
#include "system/service_dispatcher.hpp"
#include "system/win.hpp"

namespace zelk::service {
namespace {

namespace svc = system::service;

constexpr std::uint32_t kAccepted =
    svc::kAcceptStop | svc::kAcceptShutdown | svc::kAcceptSessionChange;

// Session-change event types 1 to 11: console and remote connect and
// disconnect, logon, logoff, lock, unlock, remote control, create, terminate.
constexpr std::uint32_t kFirstSessionEvent = 1;
constexpr std::uint32_t kLastSessionEvent = 11;

constexpr svc::Status kRunning{svc::kStateRunning, kAccepted, 0, 0};
constexpr svc::Status kStopped{svc::kStateStopped, kAccepted, 0, 0};

// Stopped with a failure exit code, so that the recovery actions of the
// installation restart the service.
svc::Status failed_stop(const OsError& error) {
  const auto code = error.code != 0 ? static_cast<std::uint32_t>(error.code) : 1u;
  return svc::Status{svc::kStateStopped, kAccepted, svc::kServiceSpecificError, code};
}

void log_stopped(const OsError& error) {
  log::error(kTarget, "service stopped", {log::display("error", error)});
}

// Gives up after the handler is registered: never left running without a
// supervisor, never reported as a clean stop.
void stop_with_error(const OsError& error) {
  log_stopped(error);
  (void)svc::set_status(failed_stop(error));
}

// The handler's context lives as long as the process: the service control
// manager may still call the handler after the service main has returned.
ControlContext& process_context() {
  static ControlContext context;
  return context;
}

}  // namespace

void ControlContext::reset(runtime::Sender<ServiceSignal> sender) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
}

void ControlContext::send(ServiceSignal signal) {
  std::lock_guard lock(mutex_);
  (void)sender_.send(signal);
}

void ControlContext::release() {
  std::lock_guard lock(mutex_);
  sender_.close();
}

std::uint32_t control_handler(std::uint32_t control, std::uint32_t event_type, void* /*event_data*/,
                              void* context) {
  auto& ctx = *static_cast<ControlContext*>(context);
  switch (control) {
    case svc::kControlStop:
    case svc::kControlShutdown:
      // The Stop goes first, so the supervisor sees it before the close.
      ctx.send(ServiceSignal::Stop);
      ctx.release();
      return svc::kNoError;
    case svc::kControlInterrogate:
      return svc::kNoError;
    case svc::kControlSessionChange:
      if (event_type < kFirstSessionEvent || event_type > kLastSessionEvent) return svc::kCallNotImplemented;
      ctx.send(ServiceSignal::SessionChanged);
      return svc::kNoError;
    case svc::kControlPreshutdown:
      ctx.release();
      return svc::kCallNotImplemented;
    default:
      return svc::kCallNotImplemented;
  }
}

Result<void> run_dispatcher() {
  if (auto ran = svc::start_dispatcher(kServiceName, &service_main); !ran) {
    return fail(Error(ran.error()));
  }
  return {};
}

void service_main(std::vector<std::string> /*args*/) {
  auto channel = runtime::unbounded_channel<ServiceSignal>();
  runtime::Receiver<ServiceSignal> signals = std::move(channel.second);
  ControlContext& context = process_context();
  context.reset(std::move(channel.first));

  // A start that fails before the handler is registered still registers it,
  // only to report the failure: a service that returns unreported is not
  // restarted by the recovery actions.
  const auto fail_before_handler = [&](const OsError& error) {
    if (svc::register_control_handler(kServiceName, &control_handler, &context)) {
      (void)svc::set_status(failed_stop(error));
    }
    context.release();
    log_stopped(error);  // lost when the log is what failed
  };

  // Always the machine folder: ZELK_DATA_DIR is not this role's.
  const auto data_dir = system::win::machine_data_dir();
  if (auto made = system::win::create_protected_dir(data_dir); !made) return fail_before_handler(made.error());
  if (auto logged = logging::init_file_log(data_dir / "service.log"); !logged) {
    return fail_before_handler(logged.error());
  }
  crashes::install_panic_hook(crashes::CrashHookState{data_dir / "crashes", "service"});

  if (auto registered = svc::register_control_handler(kServiceName, &control_handler, &context); !registered) {
    context.release();
    log_stopped(registered.error());
    return;
  }
  if (auto running = svc::set_status(kRunning); !running) {
    stop_with_error(running.error());
    context.release();
    return;
  }
  auto sas_event = system::named_event::NamedEvent::create(system::win::kSasEventName);
  if (!sas_event) {
    stop_with_error(sas_event.error());
    context.release();
    return;
  }

  if (auto supervised = supervise_agent(signals, *sas_event); !supervised) {
    stop_with_error(supervised.error());
    context.release();
    return;
  }

  if (auto stopped = svc::set_status(kStopped); !stopped) log_stopped(stopped.error());
  // The event handle closes after the stopped report, then the receiver goes.
  context.release();
}

}  // namespace zelk::service
