// The operating system under the file operations: Windows paths (UTF-8) in,
// the platform's calls inside. On Linux the drive letters go through the
// roots' drive mounts. Every call runs on a blocking worker.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "files/error.hpp"
#include "files/messages.hpp"
#include "files/roots.hpp"

namespace zelk::files::native {

struct Metadata {
  bool dir = false;             // a folder, and not a link or junction
  bool name_surrogate = false;  // a symbolic link or junction
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  bool hidden = false;
  bool special = false;  // neither a regular file nor a folder: a device, a pipe, a socket
};

// Which file a handle or a path is: the volume and the file's number on it
// (device and inode on Linux, volume serial and file id on Windows).
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what the path itself names, links not followed.
Result<FileIdentity, IoError> identity(const FileRoots& roots, std::string_view path);

// Metadata of the path, following links when `follow` is set.
Result<Metadata, IoError> metadata(const FileRoots& roots, std::string_view path, bool follow);

// The canonical Windows form of an existing path: links resolved, the
// drive's own spelling. A place outside every drive is "not on a fixed drive".
Result<std::string, FilesError> canonical_path(const FileRoots& roots, std::string_view path);

// Every entry of a folder but . and .., in the file system's order; a read
// that fails ends the list without an error.
Result<std::vector<FileEntry>, IoError> read_folder(const FileRoots& roots, std::string_view path);

// An open file; closed when dropped. Owned by one thread at a time.
class File {
 public:
  File() = default;
  explicit File(std::intptr_t handle) : handle_(handle) {}
  ~File();
  File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return handle_ != -1; }
  void close();

  Result<Metadata, IoError> metadata() const;
  Result<FileIdentity, IoError> identity() const;
  // The last-write time in the system's finest unit, to notice a change.
  Result<std::int64_t, IoError> modified_stamp() const;
  // Some bytes at the current position; 0 at the end.
  Result<std::size_t, IoError> read(std::span<std::uint8_t> out);
  // All bytes at the current position (partial writes repeated).
  Result<void, IoError> write_all(std::span<const std::uint8_t> bytes);
  Result<void, IoError> seek(std::uint64_t position);
  Result<void, IoError> set_size(std::uint64_t size);
  Result<void, IoError> flush();
  // Starts writing the `length` bytes at `offset` to the disk without waiting,
  // so that a later flush finds little left; a hint that may do nothing.
  void start_writeback(std::uint64_t offset, std::uint64_t length);

 private:
  std::intptr_t handle_ = -1;
};

// For reading, sharing read, write and delete with other openers; never
// waits on a pipe or a device.
Result<File, IoError> open_read(const FileRoots& roots, std::string_view path);
// A part file, created when missing, emptied when `truncate`; held
// exclusively, so that no second writer reaches it. Busy gives
// FilesError::Limit ("another transfer is writing this file"); a symbolic
// link or junction in its place is never followed and gives part_is_link().
Result<File, FilesError> open_part(const FileRoots& roots, std::string_view path, bool truncate);
IoError part_is_link();
// Every missing folder of the path.
Result<void, IoError> create_folders(const FileRoots& roots, std::string_view path);
// Moves `from` onto `to` only when nothing is there ("already there").
Result<void, FilesError> rename_no_replace(const FileRoots& roots, std::string_view from, std::string_view to);
// Moves `from` onto `to`, replacing a file there.
Result<void, IoError> rename_replace(const FileRoots& roots, std::string_view from, std::string_view to);
Result<void, IoError> remove_file(const FileRoots& roots, std::string_view path);
// Bytes free to the user on the volume of an existing folder.
Result<std::uint64_t, IoError> free_space(const FileRoots& roots, std::string_view folder);

// Who is signed in at the console now, as a key to compare with
// FileRoots::user_key; NoUser when nobody is.
Result<std::string, FilesError> console_user_key();
#ifndef _WIN32
// The folders of C: (the file system's root) never open to the viewer.
std::vector<std::string> system_folders();
#endif
// The roots of that user (the platform's own way).
Result<FileRoots, FilesError> compute_roots();

// Makes the calling thread act as `user` until `revert`.
Result<void, FilesError> impersonate(const UserIdentity& user);
// The text of the failure when the thread could not go back.
Result<void, std::string> revert(const UserIdentity& user);

}  // namespace zelk::files::native
