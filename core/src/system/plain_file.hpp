// Plain files written and read in whole pieces: the role's log file, crash
// files and the stores.
//
// The platform side lives in plain_file_linux.cpp (and plain_file_win32.cpp);
// what both share, in plain_file.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zelk::system::plain_file {

// An open file handle, owned by one holder. `write_all` may be called from any
// thread; callers serialise writes that must not interleave.
class File {
 public:
  File() = default;
  explicit File(std::intptr_t handle) : handle_(handle) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Writes every byte, in one system call unless the system takes fewer.
  Result<void, OsError> write_all(std::string_view bytes) const;
  // Waits until what was written is on the disk.
  Result<void, OsError> sync() const;

 private:
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
};

// Creates the file or empties an existing one, for writing. Other processes may
// read, write, rename or delete it while it is open.
Result<File, OsError> create_or_truncate(const std::filesystem::path& path);

// Creates a file that must not exist yet; `already_exists` tells that failure
// apart from the others.
Result<File, OsError> create_new(const std::filesystem::path& path);
bool already_exists(const OsError& error);

// The whole content of the file.
Result<std::string, OsError> read_all(const std::filesystem::path& path);

// Whether the error says the file (or a folder above it) does not exist.
bool not_found(const OsError& error);

// Replaces a store whole: writes `bytes` to `temp` beside it, puts them on the
// disk, closes the file and renames it over `path`, so that a crash or a full
// disk leaves either the old store or the new one, never a torn one.
Result<void, OsError> replace_whole(const std::filesystem::path& path, const std::filesystem::path& temp,
                                    std::string_view bytes);

// Renames `from` to `to`, replacing a file already there in one step.
Result<void, OsError> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zelk::system::plain_file
