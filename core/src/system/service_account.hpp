// Whether an engine runs as the host service's account, as the window's
// "Host service installed" line says.
#pragma once

#include "base/error.hpp"

namespace zelk::system {

// On Windows the machine's account (LocalSystem), whoever hosts the engine.
// On Linux root also starts the desktop by hand, so root counts only for the
// engine the agent hosts (`hosted_by_agent`).
Result<bool, OsError> runs_as_service_account(bool hosted_by_agent);

}  // namespace zelk::system
