#include "system/fs.hpp"

#include "system/posix_linux.hpp"

namespace zelk::system::fs {

Result<void, OsError> create_dir_all(const std::filesystem::path& path) {
  return posix::create_dirs(path);
}

}  // namespace zelk::system::fs
