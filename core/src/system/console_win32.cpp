// On Windows the agent serves the desktop application of the console
// session: the numbers compared here are session ids, and session 0 (the
// services' session) takes the place of the machine's account.

#include "system/console.hpp"
#include "system/win32_support.hpp"

namespace zelk::system::console {

std::uint32_t process_uid() {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return 0xFFFFFFFFu;
  return session;
}

std::optional<std::uint32_t> active_console_session() {
  // 0xFFFFFFFF while the console is being attached or detached.
  const DWORD session = ::WTSGetActiveConsoleSessionId();
  if (session == 0xFFFFFFFFu) return std::nullopt;
  return session;
}

std::optional<std::uint32_t> active_user_uid() { return active_console_session(); }

}  // namespace zelk::system::console
