// The operating system's service control manager: registering, configuring,
// starting, stopping and deleting a service, and the executable a service
// runs. Shaped after the Win32 calls (OpenSCManagerW, CreateServiceW,
// OpenServiceW, QueryServiceConfigW, ChangeServiceConfigW,
// ChangeServiceConfig2W, QueryServiceStatusEx, StartServiceW, ControlService,
// DeleteService, CloseServiceHandle), whose access masks and error codes it
// keeps.
//
// The platform side lives in service_manager_linux.cpp (a stand-in manager,
// see service_manager_linux.hpp) and service_manager_win32.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zelk::system::service_manager {

// Access rights of the manager.
inline constexpr std::uint32_t kManagerConnect = 0x0001;        // SC_MANAGER_CONNECT
inline constexpr std::uint32_t kManagerCreateService = 0x0002;  // SC_MANAGER_CREATE_SERVICE

// Access rights of a service.
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;   // SERVICE_QUERY_CONFIG
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;  // SERVICE_CHANGE_CONFIG
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;   // SERVICE_QUERY_STATUS
inline constexpr std::uint32_t kServiceStart = 0x0010;         // SERVICE_START
inline constexpr std::uint32_t kServiceStop = 0x0020;          // SERVICE_STOP
inline constexpr std::uint32_t kDelete = 0x00010000;           // DELETE

// The service's settings.
inline constexpr std::uint32_t kOwnProcess = 0x10;  // SERVICE_WIN32_OWN_PROCESS
inline constexpr std::uint32_t kAutoStart = 2;      // SERVICE_AUTO_START
inline constexpr std::uint32_t kErrorNormal = 1;    // SERVICE_ERROR_NORMAL
inline constexpr std::uint32_t kActionRestart = 1;  // SC_ACTION_RESTART

// Status states; a value outside 1 to 7 is not a state.
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateStartPending = 2;
inline constexpr std::uint32_t kStateStopPending = 3;
inline constexpr std::uint32_t kStateRunning = 4;
inline constexpr std::uint32_t kStateContinuePending = 5;
inline constexpr std::uint32_t kStatePausePending = 6;
inline constexpr std::uint32_t kStatePaused = 7;

// Win32 error codes the callers tell apart; each comes as `OsError::code`.
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorServiceAlreadyRunning = 1056;
inline constexpr int kErrorServiceDoesNotExist = 1060;
inline constexpr int kErrorServiceNotActive = 1062;
inline constexpr int kErrorServiceMarkedForDelete = 1072;
inline constexpr int kErrorServiceExists = 1073;

// What CreateServiceW takes. The account is always LocalSystem; there is no
// load-order group, tag or dependency.
struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::uint32_t service_type = kOwnProcess;
  std::uint32_t start_type = kAutoStart;
  std::uint32_t error_control = kErrorNormal;
  std::string command_line;  // the executable path, quoted, and its arguments

  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

struct FailureAction {
  std::uint32_t type = kActionRestart;
  std::uint32_t delay_ms = 0;

  friend bool operator==(const FailureAction&, const FailureAction&) = default;
};

// SERVICE_FAILURE_ACTIONSW without a reboot message or command.
struct FailureActions {
  std::uint32_t reset_period_s = 0;
  std::vector<FailureAction> actions;

  friend bool operator==(const FailureActions&, const FailureActions&) = default;
};

// An open service (an SC_HANDLE), closed when dropped. Owned by one thread.
// Each call needs the access right its Win32 counterpart needs, given when the
// service was opened or created; without it, "access denied".
class Service {
 public:
  struct State;
  explicit Service(std::unique_ptr<State> state);
  Service(Service&&) noexcept;
  Service& operator=(Service&&) noexcept;
  ~Service();

  // The command line it is registered with (kServiceQueryConfig).
  Result<std::string, OsError> command_line() const;
  // Replaces the command line and nothing else (kServiceChangeConfig).
  Result<void, OsError> set_command_line(std::string_view command_line) const;
  // SERVICE_CONFIG_DESCRIPTION (kServiceChangeConfig).
  Result<void, OsError> set_description(std::string_view description) const;
  // SERVICE_CONFIG_FAILURE_ACTIONS (kServiceChangeConfig).
  Result<void, OsError> set_failure_actions(const FailureActions& actions) const;
  // The current state as the manager reports it (kServiceQueryStatus); not
  // checked to be one of the seven states.
  Result<std::uint32_t, OsError> query_state() const;
  // StartServiceW without arguments (kServiceStart).
  Result<void, OsError> start() const;
  // ControlService with SERVICE_CONTROL_STOP (kServiceStop).
  Result<void, OsError> stop() const;
  // DeleteService (kDelete): a service that has not stopped is only marked
  // for deletion and goes when it stops.
  Result<void, OsError> remove() const;

 private:
  std::unique_ptr<State> state_;
};

// An open connection to the local machine's manager (an SC_HANDLE on the
// default database), closed when dropped. Owned by one thread.
class Manager {
 public:
  struct State;
  // Without administrator rights, asking for more than kManagerConnect gives
  // "access denied".
  static Result<Manager, OsError> open(std::uint32_t access);

  explicit Manager(std::unique_ptr<State> state);
  Manager(Manager&&) noexcept;
  Manager& operator=(Manager&&) noexcept;
  ~Manager();

  // CreateServiceW (kManagerCreateService); kErrorServiceExists when a
  // service of that name is installed.
  Result<Service, OsError> create_service(const ServiceConfig& config, std::uint32_t access) const;
  // OpenServiceW; kErrorServiceDoesNotExist when none of that name is installed.
  Result<Service, OsError> open_service(std::string_view name, std::uint32_t access) const;

 private:
  std::unique_ptr<State> state_;
};

// The administrator-only folder that holds the executable a service runs:
// "Zelk Remote" under the machine's program folder (ProgramFiles; on Linux
// the folder named by ProgramFiles when that variable exists, else "/opt").
std::filesystem::path program_dir();

// Puts a copy of `executable` into `folder` under its own file name, so that
// only administrators can replace or change either, and returns the copy's
// path. The folder is created when missing and, when it exists, made
// administrator-only again; a copy with the same bytes and protection is left
// as it is. The executable may be the copy itself.
Result<std::filesystem::path, OsError> install_program(const std::filesystem::path& executable,
                                                       const std::filesystem::path& folder);

}  // namespace zelk::system::service_manager
