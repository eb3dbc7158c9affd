// Installing and removing the "ZelkRemoteHost" service (`--install-service`,
// `--uninstall-service`), and moving the signed-in user's device identity,
// unattended-access record and pinned keys into the machine data folder so
// that the agent the service starts keeps them.
//
// `install_service()` and `uninstall_service()` themselves are declared in
// service.hpp; this header adds what the desktop interface and tests need.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "system/service_manager.hpp"

namespace zelk::service {

inline constexpr std::string_view kDisplayName = "Zelk Remote Host";
inline constexpr std::string_view kDescription =
    "Keeps this PC reachable through Zelk Remote before anyone signs in and across sign-outs.";

// What the two roles take from their surroundings. Stateless; tests replace
// the parts they drive.
struct SetupHooks {
  // Writes one line and its line feed to standard output.
  std::function<void(std::string_view)> print_line;
  // Monotonic time and a blocking sleep, for the wait for the service to stop.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The executable to register; empty means the running one.
  std::filesystem::path executable;
  // The administrator-only folder its copy goes to; empty means
  // `system::service_manager::program_dir()`.
  std::filesystem::path program_dir;
};

// Standard output, the steady clock, the running executable.
SetupHooks default_hooks();

// Copies the program, moves the user's stores into the machine data folder
// (each checked before it is moved), then registers and starts the service.
// A service this call registered is removed again when a later step fails.
Result<void> install_service(const SetupHooks& hooks);
Result<void> uninstall_service(const SetupHooks& hooks);

// Opens "ZelkRemoteHost"; kErrorServiceDoesNotExist when it is not installed.
Result<system::service_manager::Service, OsError> open_host_service(const system::service_manager::Manager& manager,
                                                                    std::uint32_t access);

// The executable path as the service command line writes it: bare, or in
// double quotes by the Windows command-line rules when it is empty or holds
// a blank, tab, line feed, vertical tab or double quote.
std::string quote_program_path(std::string_view path);

// The quoted path, one blank, "--service".
std::string service_command_line(const std::filesystem::path& executable);

}  // namespace zelk::service
