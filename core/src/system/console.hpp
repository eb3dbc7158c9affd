// Who sits at the machine's console: the account signed in there, for deciding
// which local clients the agent serves, and the console session, in which the
// service keeps its agent.
//
// Stateless; every call asks the system afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelk::system::console {

// The effective user id of this process.
std::uint32_t process_uid();

// The user signed in at the active seat, as logind records it ("ACTIVE_UID"
// in /run/systemd/seats/seat0); none without logind or when nobody is signed
// in there.
std::optional<std::uint32_t> active_user_uid();

// "ACTIVE_UID=<n>" of a logind seat file's text; none when absent or not a
// plain decimal user id.
std::optional<std::uint32_t> parse_active_uid(std::string_view seat_file_text);

// The session attached to the physical console (WTSGetActiveConsoleSessionId);
// none while no session is attached. On Linux: the active session of logind's
// seat0 when logind runs, else the stand-in's session (see console_linux.hpp).
std::optional<std::uint32_t> active_console_session();

// "ACTIVE=<n>" of a logind seat file's text; none when absent or not a plain
// decimal session id (logind also names sessions like "c1": those have no
// number and count as none).
std::optional<std::uint32_t> parse_active_session(std::string_view seat_file_text);

}  // namespace zelk::system::console
