/*
 * Linux side of plain files: `File` keeps a raw descriptor in `handle_`, with -1 as closed, and
 * closes it when it is destroyed or overwritten by a move. Every opener goes through
 * `posix::open_regular`, which adds O_NONBLOCK and O_CLOEXEC, creates with mode 0600 and refuses
 * anything that is not a regular file of this account. `as_file` then takes the descriptor over.
 * Reads use pread at an explicit offset, so the descriptor's own position is never used.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "system/plain_file.hpp"
#include "system/posix_linux.hpp"

namespace zelk::system::plain_file {
namespace {

// Release hands the descriptor to `File`; without it the `UniqueFd` would close it on return.
Result<File, OsError> as_file(Result<posix::UniqueFd, OsError> fd) {
  if (!fd) return fail(std::move(fd.error()));
  return File(fd->release());
}

}  // namespace

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != kClosed) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, kClosed);
  }
  return *this;
}

File::~File() {
  if (handle_ != kClosed) ::close(static_cast<int>(handle_));
}

Result<void, OsError> File::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(OsError::last());
    }
    if (n == 0) return fail(OsError::from_errno(EIO));  // no progress: do not spin
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, OsError> File::sync() const {
  if (::fsync(static_cast<int>(handle_)) != 0) return fail(OsError::last());
  return {};
}

Result<std::size_t, OsError> File::read_at(std::uint64_t offset, std::span<char> into) const {
  std::size_t got = 0;
  // Loops because pread may return fewer bytes than asked. For example, 65536 bytes asked with 10
  // left in the file gives 10, then a count of 0 ends the loop.
  while (got < into.size()) {
    const ssize_t n = ::pread(static_cast<int>(handle_), into.data() + got, into.size() - got,
                              static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(OsError::last());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<std::uint64_t, OsError> File::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return fail(OsError::last());
  return static_cast<std::uint64_t>(st.st_size);
}

Result<File, OsError> create_or_truncate(const std::filesystem::path& path) {
  // Emptied only once it is known to be a regular file of its own name.
  auto fd = posix::open_regular(path, O_WRONLY | O_CREAT | O_NOFOLLOW);
  // If ftruncate fails, `fd` still owns the descriptor and closes it as it goes out of scope.
  if (fd && ::ftruncate(fd->get(), 0) != 0) return fail(OsError::last());
  return as_file(std::move(fd));
}

Result<File, OsError> create_new(const std::filesystem::path& path) {
  // O_EXCL fails on any existing name, a link included, and never follows it.
  return as_file(posix::open_regular(path, O_WRONLY | O_CREAT | O_EXCL));
}

bool already_exists(const OsError& error) { return error.code == EEXIST; }

Result<File, OsError> open_regular(const std::filesystem::path& path, Links links) {
  return as_file(posix::open_regular(path, O_RDONLY | (links == Links::Refuse ? O_NOFOLLOW : 0)));
}

Result<void, OsError> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Another account's file is not replaced either.
  struct stat st {};
  // lstat judges a link at `to` by itself. When `to` does not exist the check is skipped and the
  // rename creates it.
  if (::lstat(to.c_str(), &st) == 0 && st.st_uid != ::geteuid()) return fail(not_ours());
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(OsError::last());
  return {};
}

Result<void, OsError> remove_file(const std::filesystem::path& path) {
  // ENOENT counts as success, so removing the same file twice is harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(OsError::last());
  return {};
}

Result<void, OsError> sync_folder(const std::filesystem::path& folder) {
  // O_DIRECTORY makes the open fail on anything that is not a folder.
  const posix::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(OsError::last());
  if (::fsync(fd.get()) != 0) return fail(OsError::last());
  return {};
}

bool not_found(const OsError& error) { return error.code == ENOENT; }

}  // namespace zelk::system::plain_file
