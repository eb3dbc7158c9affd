// Who sits at the machine's console, for deciding which local clients the
// agent serves. Accounts are compared as user ids here (on Windows the
// counterpart is the console session).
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

}  // namespace zelk::system::console
