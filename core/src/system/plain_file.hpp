// Plain files written and read in whole pieces: the role's log file, crash
// files and the stores.
//
// Only regular files are ever opened: a FIFO, a device or a folder in a
// store's place is refused at once instead of blocking the process, and the
// files the program writes are never reached through a symbolic link. On
// Linux they are private to the account that runs (mode 0600), and one that
// belongs to another account (never written nor replaced) or has a second
// name (never written through) is refused with `not_ours`: the data folder
// may be a folder others can write to.
//
// The platform side lives in plain_file_linux.cpp (and plain_file_win32.cpp);
// what both share, in plain_file.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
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
  // Reads at `offset` into `into`; fewer bytes only at the end of the file.
  Result<std::size_t, OsError> read_at(std::uint64_t offset, std::span<char> into) const;
  // The file's size now.
  Result<std::uint64_t, OsError> size() const;

 private:
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
};

// Whether a symbolic link in the file's place is followed when reading.
enum class Links { Follow, Refuse };

// Creates the file or empties an existing one, for writing. A link in its
// place is refused, not followed, and so is anything but a regular file.
// Other processes may read, write, rename or delete it while it is open.
Result<File, OsError> create_or_truncate(const std::filesystem::path& path);

// Creates a file that must not exist yet; a link of that name, even one that
// leads nowhere, counts as existing. `already_exists` tells that failure
// apart from the others.
Result<File, OsError> create_new(const std::filesystem::path& path);
bool already_exists(const OsError& error);

// Opens an existing regular file for reading without waiting on it: a FIFO
// or a device in its place is refused, a folder fails as the system says.
Result<File, OsError> open_regular(const std::filesystem::path& path, Links links = Links::Follow);

// The whole content of a regular file of at most `max_bytes` bytes; a larger
// one is refused with `too_large` rather than read.
Result<std::string, OsError> read_all(const std::filesystem::path& path, std::uint64_t max_bytes,
                                      Links links = Links::Follow);

// Whether the error says the file (or a folder above it) does not exist.
bool not_found(const OsError& error);

// The refusals of a file that is not what the caller may read or write.
OsError not_a_regular_file();
OsError link_refused();
// A file to be written that belongs to another account or has another name
// (a hard link) too.
OsError not_ours();
OsError too_large(std::uint64_t max_bytes);
bool is_too_large(const OsError& error);

// Replaces a store whole: removes a `temp` left by a write that was cut
// short, writes `bytes` to a new `temp` beside the store, puts them on the
// disk, closes the file, renames it over `path` and puts the folder's new
// entry on the disk too, so that a crash, a power cut or a full disk leaves
// either the old store or the new one, never a torn one.
Result<void, OsError> replace_whole(const std::filesystem::path& path, const std::filesystem::path& temp,
                                    std::string_view bytes);

// Renames `from` to `to`, replacing a file already there in one step (on
// Linux, not one that belongs to another account).
Result<void, OsError> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file, or the link itself when it is a link; a missing file is
// no error.
Result<void, OsError> remove_file(const std::filesystem::path& path);

// Puts the folder's entries (a rename into it) on the disk.
Result<void, OsError> sync_folder(const std::filesystem::path& folder);

}  // namespace zelk::system::plain_file
