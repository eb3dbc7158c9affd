/*
 * On Windows, LocalSystem alone decides; the hosting flag is ignored.
 */
#include "system/service_account.hpp"

#include "system/win.hpp"

namespace zelk::system {

Result<bool, OsError> runs_as_service_account(bool) { return win::is_local_system(); }

}  // namespace zelk::system
