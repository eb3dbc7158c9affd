#include "system/fs.hpp"

#include "system/win32_support.hpp"

namespace zelk::system::fs {
namespace {

// INVALID_FILE_ATTRIBUTES when nothing of that name can be seen. A link to a
// folder carries the folder flag as well.
DWORD attributes(const std::filesystem::path& path) { return ::GetFileAttributesW(path.c_str()); }

bool is_folder(DWORD attrs) { return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0; }

}  // namespace

Result<void, OsError> create_dir_all(const std::filesystem::path& path) {
  // An empty path is the working folder, which exists.
  if (path.empty()) return {};
  std::filesystem::path target = path;
  if (!target.has_filename() && target.has_relative_path()) target = target.parent_path();  // "a\b\" is "a\b"
  const DWORD attrs = attributes(target);
  if (is_folder(attrs)) return {};
  if (attrs != INVALID_FILE_ATTRIBUTES) return fail(win32::os_error(ERROR_ALREADY_EXISTS));
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty() && parent != target && parent.has_relative_path()) {
    if (auto made = create_dir_all(parent); !made) return made;
  }
  if (!::CreateDirectoryW(target.c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    // Another process made it in the meantime.
    if (err == ERROR_ALREADY_EXISTS && is_folder(attributes(target))) return {};
    return fail(win32::os_error(err));
  }
  return {};
}

Result<bool, OsError> remove_file(const std::filesystem::path& path) {
  if (::DeleteFileW(path.c_str())) return true;
  const DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  return fail(win32::os_error(err));
}

}  // namespace zelk::system::fs
