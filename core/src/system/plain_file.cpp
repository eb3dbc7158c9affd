// What the platform sides of plain files share.
#include "system/plain_file.hpp"

#include <utility>

namespace zelk::system::plain_file {

Result<void, OsError> replace_whole(const std::filesystem::path& path, const std::filesystem::path& temp,
                                    std::string_view bytes) {
  {
    auto file = create_or_truncate(temp);
    if (!file) return fail(std::move(file.error()));
    if (auto written = file->write_all(bytes); !written) return written;
    if (auto synced = file->sync(); !synced) return synced;
  }  // written, on the disk and closed before the rename
  return rename_over(temp, path);
}

}  // namespace zelk::system::plain_file
