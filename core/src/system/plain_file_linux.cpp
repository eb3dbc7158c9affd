#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "system/plain_file.hpp"

namespace zelk::system::plain_file {
namespace {

Result<File, OsError> open_with(const std::filesystem::path& path, int flags) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(OsError::last());
  return File(fd);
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

Result<File, OsError> create_or_truncate(const std::filesystem::path& path) {
  return open_with(path, O_CREAT | O_TRUNC);
}

Result<File, OsError> create_new(const std::filesystem::path& path) { return open_with(path, O_CREAT | O_EXCL); }

bool already_exists(const OsError& error) { return error.code == EEXIST; }

Result<void, OsError> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(OsError::last());
  return {};
}

Result<std::string, OsError> read_all(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(OsError::last());
  const File file(fd);
  std::string text;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(OsError::last());
    }
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

bool not_found(const OsError& error) { return error.code == ENOENT; }

}  // namespace zelk::system::plain_file
