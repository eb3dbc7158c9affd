// Files that are only ever appended to (the session journal),
// shared with other processes that may read, append or delete meanwhile.
//
// The platform side lives in append_file_linux.cpp (and append_file_win32.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zelk::system::append_file {

// Appends `bytes` at the end of the file, creating it when missing, with one
// write so that appends by several writers never interleave. When the file
// is not empty and does not end in a line feed (a line cut short by an
// earlier failure), a line feed is written first, in the same write, so the
// new bytes start a line of their own. A write that takes only part of the
// bytes fails; the part stays in the file.
Result<void, OsError> append_line_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace zelk::system::append_file
