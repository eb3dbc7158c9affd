// The folders the roles keep their data under, as the operating system names
// them: the user's local application data and the machine-wide program data.
#pragma once

#include <filesystem>
#include <optional>

namespace zelk::system::known_folders {

// The folder named by LOCALAPPDATA when the variable exists (whatever its
// value, so an empty one gives an empty, relative path); else the platform's
// own per-user data folder; nothing with neither.
std::optional<std::filesystem::path> local_app_data();

// The folder named by ProgramData when the variable exists; else the
// platform's default (see `default_program_data`).
std::filesystem::path program_data();

// Platform side (known_folders_linux.cpp, known_folders_win32.cpp).

// The user's data folder when LOCALAPPDATA does not exist. Linux:
// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share when
// HOME is set and not empty. Windows: nothing.
std::optional<std::filesystem::path> fallback_local_app_data();

// Linux: "/var/lib". Windows: "C:\ProgramData".
std::filesystem::path default_program_data();

}  // namespace zelk::system::known_folders
