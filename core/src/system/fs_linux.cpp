/*
 * Linux file-system helpers whose failures carry errno.
 */
#include "system/fs.hpp"

#include <unistd.h>

#include <cerrno>

#include "system/posix_linux.hpp"

namespace zelk::system::fs {

Result<void, OsError> create_dir_all(const std::filesystem::path& path) {
  return posix::create_dirs(path);
}

Result<bool, OsError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  // ENOENT also covers a missing parent folder: both give false, not an error.
  if (errno == ENOENT) return false;
  return fail(OsError::last());
}

}  // namespace zelk::system::fs
