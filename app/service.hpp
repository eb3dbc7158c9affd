// The Windows service "ZelkRemoteHost": its entry under the dispatcher, and
// installing and removing it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace zelk::service {

inline constexpr std::string_view kServiceName = "ZelkRemoteHost";
inline constexpr std::string_view kTarget = "zelk_remote_app::service";

// Hands `service_main` to the service control dispatcher; returns once the
// service has stopped.
Result<void> run_dispatcher();

// The service entry, run on the dispatcher's service thread.
void service_main(std::vector<std::string> args);

Result<void> install_service();
Result<void> uninstall_service();

}  // namespace zelk::service
