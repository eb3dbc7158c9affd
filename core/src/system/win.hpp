// Small operating-system helpers shared by the roles: data folders, the
// protected folder, the OS description, the process account, the two switches
// of the secure attention sequence and the process's usage.
//
// Each helper is stateless and reentrant. The platform side lives in
// win_linux.cpp (and win_win32.cpp); the logic that does not depend on the
// platform lives in win.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zelk::system::registry {
class Hklm;
}

namespace zelk::system::win {

// "SOFTWARE\Microsoft\Windows NT\CurrentVersion"
inline constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System"
inline constexpr std::string_view kPolicySystemKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr std::string_view kSoftwareSasValue = "SoftwareSASGeneration";
inline constexpr std::string_view kSasEventName = "Global\\ZelkRemoteSas";
inline constexpr std::string_view kMachineDataFolderName = "Zelk Remote";

// The folder named by ProgramData (its platform default when unset) with
// "Zelk Remote" appended. Never fails.
std::filesystem::path machine_data_dir();

// Creates the folder with its missing parents (a link to a folder counts as
// the folder; a file of that name is an error) and applies the protected
// access list on every call: only LocalSystem and the Administrators may
// enter it. On Linux: mode 0700, the owner being the account that runs.
// A folder that exists with another owner (one that is not LocalSystem or
// the Administrators; on Linux, not the account that runs) is refused.
Result<void, OsError> create_protected_dir(const std::filesystem::path& path);

// The helpers that read or write the registry come twice: with the hive to
// use, and without, using registry::machine().

// The product name, one blank, the build number, trimmed. Never fails.
std::string os_description();
std::string os_description(const registry::Hklm& hklm);

// A string value under HKEY_LOCAL_MACHINE; nothing when missing, of another
// type, or 64 characters and longer.
std::optional<std::string> read_hklm_string(std::string_view subkey, std::string_view value);
std::optional<std::string> read_hklm_string(const registry::Hklm& hklm, std::string_view subkey,
                                            std::string_view value);

// The account the process runs as, as opaque bytes (on Linux the effective
// user id, four bytes little-endian).
Result<std::vector<std::uint8_t>, OsError> process_user_sid();

// Whether the process runs as the machine's own account (LocalSystem; on
// Linux, root).
Result<bool, OsError> is_local_system();

// The full path of the running executable.
Result<std::filesystem::path, OsError> current_exe();

// Asks the service for the secure attention sequence by setting the event it
// created. Never creates the event: with no service holding it, the system's
// "not found"; from an account the event is closed to, "access denied".
Result<void, OsError> signal_sas_event();

// Sets bit 0 of the SoftwareSASGeneration policy value, keeping the other bits.
Result<void, OsError> allow_service_sas();
Result<void, OsError> allow_service_sas(registry::Hklm& hklm);

struct ProcessUsage {
  std::uint64_t peak_working_set = 0;  // bytes
  std::chrono::nanoseconds cpu_time{0};  // user plus kernel
};

// Cumulative for the whole process life. Never fails.
ProcessUsage process_usage();

// Locks the workstation (the user must sign in again to see the desktop).
// On Linux a stand-in that only counts its calls, so that tests see them.
Result<void, OsError> lock_workstation();
// Restarts the machine at once, applications closed by force, as a planned
// restart (the shutdown privilege is enabled first). On Linux a stand-in that
// only counts its calls.
Result<void, OsError> restart_system();
#ifndef _WIN32
std::size_t lock_workstation_calls();
std::size_t restart_system_calls();
#endif

#ifdef _WIN32
using Handle = void*;  // HANDLE
#else
using Handle = int;  // a file descriptor
#endif

// Closes the handle; on failure the system's bare error code.
Result<void, int> close_handle(Handle handle);

}  // namespace zelk::system::win
