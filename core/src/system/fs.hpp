// File-system helpers whose errors must carry the system's own code.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace zelk::system::fs {

// Creates the folder and its missing parents, with inherited permissions. An
// existing folder (or a link to one) is success; a file of that name fails.
Result<void, OsError> create_dir_all(const std::filesystem::path& path);

// Deletes the file; false when there was none, an error for anything else
// (a folder in its place among them).
Result<bool, OsError> remove_file(const std::filesystem::path& path);

}  // namespace zelk::system::fs
