#include "service.hpp"

#include <condition_variable>
#include <mutex>

#include "crashes.hpp"
#include "logging.hpp"
#include "logging/log.hpp"
#include "system/service_dispatcher.hpp"
#include "system/win.hpp"

namespace zelk::service {
namespace {

namespace svc = system::service;

constexpr std::uint32_t kAccepted =
    svc::kAcceptStop | svc::kAcceptShutdown | svc::kAcceptSessionChange;

// The stop request, shared by the control handler (dispatcher thread) and the
// service main (service thread) under `mutex`.
struct StopFlag {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
};

void log_stopped(const Error& error) {
  log::error(kTarget, "service stopped", {log::display("error", error)});
}

}  // namespace

Result<void> run_dispatcher() {
  if (auto ran = svc::start_dispatcher(kServiceName, &service_main); !ran) {
    return fail(Error(ran.error()));
  }
  return {};
}

void service_main(std::vector<std::string> /*args*/) {
  const auto data_dir = system::win::machine_data_dir();
  if (auto made = system::win::create_protected_dir(data_dir); !made) return;
  if (auto logged = logging::init_file_log(data_dir / "service.log"); !logged) return;
  crashes::install_panic_hook(crashes::CrashHookState{data_dir / "crashes", "service"});

  auto flag = std::make_shared<StopFlag>();
  auto registered = svc::register_control_handler(
      kServiceName, [flag](std::uint32_t control, std::uint32_t) -> std::uint32_t {
        if (control == svc::kControlStop || control == svc::kControlShutdown) {
          std::lock_guard lock(flag->mutex);
          flag->stop = true;
          flag->changed.notify_all();
          return 0;
        }
        if (control == svc::kControlInterrogate) return 0;
        return 120;  // ERROR_CALL_NOT_IMPLEMENTED
      });
  if (!registered) {
    log_stopped(Error(registered.error()));
    return;
  }
  if (auto running = svc::set_status({svc::kStateRunning, kAccepted, 0}); !running) {
    log_stopped(Error(running.error()));
    (void)svc::set_status({svc::kStateStopped, kAccepted, 0});
    return;
  }
  log::info(kTarget, "service running", {log::display("data_dir", data_dir.string())});

  // The agent supervisor takes this thread from here once it is built; until
  // then the service only waits for its stop.
  {
    std::unique_lock lock(flag->mutex);
    flag->changed.wait(lock, [&] { return flag->stop; });
  }

  if (auto stopped = svc::set_status({svc::kStateStopped, kAccepted, 0}); !stopped) {
    log_stopped(Error(stopped.error()));
    return;
  }
  log::info(kTarget, "service stopped");
}

Result<void> install_service() {
  return fail(Error("the service cannot be installed by this build"));
}

Result<void> uninstall_service() {
  return fail(Error("the service cannot be removed by this build"));
}

}  // namespace zelk::service
