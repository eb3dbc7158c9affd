// The log target of the host side's pipelines: capture, encoding, input and
// the viewers' control channels all report under it.
#pragma once

#include <string_view>

namespace zelk::host {

inline constexpr std::string_view kHostLogTarget = "zelk_remote_core::host";

}  // namespace zelk::host
