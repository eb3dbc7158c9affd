#include "system/known_folders.hpp"

namespace zelk::system::known_folders {

// Without LOCALAPPDATA there is no folder for the user's data: the desktop
// role then stops with its own error rather than guess one.
std::optional<std::filesystem::path> fallback_local_app_data() { return std::nullopt; }

std::filesystem::path default_program_data() { return L"C:\\ProgramData"; }

}  // namespace zelk::system::known_folders
