/*
 * Root counts as the service account only for the agent-hosted engine.
 */
#include "system/service_account.hpp"

#include "system/win.hpp"

namespace zelk::system {

Result<bool, OsError> runs_as_service_account(bool hosted_by_agent) {
  if (!hosted_by_agent) return false;
  return win::is_local_system();
}

}  // namespace zelk::system
