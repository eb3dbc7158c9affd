// The Linux stand-in for the service control manager.
//
// Linux has no service control manager of the Windows kind, so the stand-in
// keeps the installed services in one JSON file, "services.json" in the
// machine data folder (name, display name, type, start type, error control,
// command line, description, failure actions, state and whether it is marked
// for deletion), rewritten whole through a temporary file on each change. It
// launches nothing: starting a service records it as running and stopping it
// records it as stopped. A service marked for deletion goes when it stops.
//
// Only root is an administrator: other callers may connect but get "access
// denied" for more, as the manager denies a process without administrator
// rights.
#pragma once

#include <optional>

namespace zelk::system::service_manager {

// How tests bend the stand-in.
struct StandInForTests {
  // Whether the caller counts as an administrator whatever its account.
  std::optional<bool> caller_is_admin;
  // A service that takes the stop request but never stops.
  bool ignores_stop = false;
  // A service whose program fails as it starts (ERROR_SERVICE_REQUEST_TIMEOUT).
  bool fails_start = false;
};

// Replaces the test settings; nothing goes back to the real behaviour.
void set_stand_in_for_tests(std::optional<StandInForTests> settings);

}  // namespace zelk::system::service_manager
