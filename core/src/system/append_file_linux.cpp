#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "system/append_file.hpp"
#include "system/posix_linux.hpp"

namespace zelk::system::append_file {
namespace {

// Whether the file's last byte is something other than a line feed.
Result<bool, OsError> ends_mid_line(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(OsError::last());
  if (st.st_size == 0) return false;
  char last = 0;
  ssize_t n = -1;
  do {
    n = ::pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(OsError::last());
  return n == 1 && last != '\n';
}

}  // namespace

Result<void, OsError> append_line_bytes(const std::filesystem::path& path, std::string_view bytes) {
  // Read access too, for the look at the last byte. A link in the journal's
  // place is not followed, and a FIFO there is refused rather than waited on.
  auto fd = posix::open_regular(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW);
  if (!fd) return fail(std::move(fd.error()));
  auto cut = ends_mid_line(fd->get());
  if (!cut) return fail(std::move(cut.error()));

  std::string buffer;
  if (*cut) {
    buffer.reserve(bytes.size() + 1);
    buffer.push_back('\n');
    buffer.append(bytes);
    bytes = buffer;
  }
  // One write: O_APPEND places it whole at the end, so lines of several
  // writers never mix. Retrying the rest of a short write could put another
  // writer's line in the middle of ours, so a short write is a failure.
  ssize_t n = -1;
  do {
    n = ::write(fd->get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(OsError::last());
  if (static_cast<std::size_t>(n) != bytes.size()) return fail(OsError::from_errno(EIO));
  return {};
}

}  // namespace zelk::system::append_file
