#include "system/win32_support.hpp"

#include <atomic>
#include <vector>

#include "system/service_dispatcher.hpp"

namespace zelk::system::service {
namespace {

// Set once before the dispatcher starts and read by the thread it creates for
// the service main; the process holds one service.
std::atomic<ServiceMain> g_main{nullptr};
// Set by the service thread at registration and read by the dispatcher's
// thread in the handler and by the status reports.
std::atomic<ControlHandler> g_handler{nullptr};
std::atomic<SERVICE_STATUS_HANDLE> g_status_handle{nullptr};

// The system passes control codes as DWORDs; ours are the same 32 bits.
DWORD WINAPI handler_entry(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
  const ControlHandler handler = g_handler.load();
  if (handler == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  return handler(control, event_type, event_data, context);
}

void WINAPI service_main_entry(DWORD argc, LPWSTR* argv) {
  std::vector<std::string> args;
  args.reserve(argc);
  for (DWORD i = 0; i < argc; ++i) args.push_back(win32::narrow(argv[i] != nullptr ? argv[i] : L""));
  if (const ServiceMain main = g_main.load()) main(std::move(args));
}

}  // namespace

Result<void, OsError> start_dispatcher(std::string_view service_name, ServiceMain main) {
  g_main.store(main);
  std::wstring name = win32::wide(service_name);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), &service_main_entry}, {nullptr, nullptr}};
  // Returns once every service of the process has stopped; outside the service
  // control manager it fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
  if (!::StartServiceCtrlDispatcherW(table)) return fail(win32::last_os_error());
  return {};
}

Result<void, OsError> register_control_handler(std::string_view service_name, ControlHandler handler,
                                               void* context) {
  g_handler.store(handler);
  const SERVICE_STATUS_HANDLE status =
      ::RegisterServiceCtrlHandlerExW(win32::wide(service_name).c_str(), &handler_entry, context);
  if (status == nullptr) return fail(win32::last_os_error());
  g_status_handle.store(status);
  return {};
}

Result<void, OsError> set_status(const Status& status) {
  // The status handle needs no closing.
  const SERVICE_STATUS_HANDLE handle = g_status_handle.load();
  if (handle == nullptr) return fail(win32::os_error(ERROR_INVALID_HANDLE));
  SERVICE_STATUS report{};
  report.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  report.dwCurrentState = status.state;
  report.dwControlsAccepted = status.controls_accepted;
  report.dwWin32ExitCode = status.win32_exit_code;
  report.dwServiceSpecificExitCode = status.service_specific_exit_code;
  if (!::SetServiceStatus(handle, &report)) return fail(win32::last_os_error());
  return {};
}

}  // namespace zelk::system::service
