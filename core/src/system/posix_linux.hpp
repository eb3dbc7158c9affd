// Small POSIX helpers shared by the Linux side of the system seam.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace zelk::system::posix {

// Owns one file descriptor and closes it on release. Owned by one thread at a
// time; moving hands the descriptor on.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, retrying short writes and interruptions. A reader
// that has gone away gives EPIPE as an error value instead of a SIGPIPE that
// would end the process.
Result<void, OsError> write_all(int fd, std::string_view bytes);

// Opens a regular file with `flags` (O_CLOEXEC and O_NONBLOCK added, the
// latter so that a FIFO in its place cannot hold the open for ever). A link
// refused by O_NOFOLLOW, a folder and anything else that is not a regular
// file fail with the refusals of system/plain_file.hpp. The program's own
// files are private: one it creates has mode 0600; opened for writing, one
// that is there already must belong to the account that runs and have no
// other name (else `plain_file::not_ours`), and loses any access of others.
Result<UniqueFd, OsError> open_regular(const std::filesystem::path& path, int flags);

// Creates the folder and its missing parents. An existing folder, or a link
// to one, is success; anything else of that name fails with EEXIST.
Result<void, OsError> create_dirs(const std::filesystem::path& path);

}  // namespace zelk::system::posix
