// The desktop application's body once role dispatch has prepared the process.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace zelk::legacy {

inline constexpr std::string_view kTarget = "zelk_remote_app::legacy";

// Runs the desktop interface until it is told to quit.
Result<void> run_desktop(const std::filesystem::path& data_dir);

}  // namespace zelk::legacy
