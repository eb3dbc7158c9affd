// How a device ID is shown to people, on both sides of a connection.
#pragma once

#include <string>
#include <string_view>

namespace zelk::session {

// A device ID for display: characters in groups of three, "123 456 789".
std::string group_id_in_threes(std::string_view id);

}  // namespace zelk::session
