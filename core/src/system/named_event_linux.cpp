#include "system/named_event.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/named_event_linux.hpp"
#include "system/posix_linux.hpp"

namespace zelk::system::named_event {

namespace {

std::mutex g_dir_mutex;                 // guards g_dir
std::optional<std::filesystem::path> g_dir;  // set by a ScopedObjectDir

// Root-only, as the event's access list, in a folder of its own below the
// pipe's: the pipe's folder must stay open to the desktop users who connect.
std::filesystem::path default_dir() { return "/run/zelk-remote/events"; }

Result<std::filesystem::path, OsError> event_path(std::string_view name) {
  constexpr std::string_view kGlobal = "Global\\";
  if (name.starts_with(kGlobal)) name.remove_prefix(kGlobal.size());
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return fail(OsError::from_errno(EINVAL));
  }
  return object_dir() / std::string(name);
}

bool is_fifo(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

std::filesystem::path object_dir() {
  std::lock_guard lock(g_dir_mutex);
  return g_dir ? *g_dir : default_dir();
}

ScopedObjectDir::ScopedObjectDir(std::filesystem::path dir) {
  std::lock_guard lock(g_dir_mutex);
  previous_ = std::exchange(g_dir, std::move(dir));
}

ScopedObjectDir::~ScopedObjectDir() {
  std::lock_guard lock(g_dir_mutex);
  g_dir = std::move(previous_);
}

Result<NamedEvent, OsError> NamedEvent::create(std::string_view name) {
  auto path = event_path(name);
  if (!path) return fail(path.error());
  const auto dir = path->parent_path();
  if (auto parent = posix::create_dirs(dir.parent_path()); !parent) return fail(parent.error());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(OsError::last());
  // Closed to every other account also when the folder was already there;
  // fails when another account owns it.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(OsError::last());
  if (::mkfifo(path->c_str(), 0600) != 0 && errno != EEXIST) return fail(OsError::last());
  // An existing FIFO is the event another creator made: share it.
  posix::UniqueFd reader(::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!reader) return fail(OsError::last());
  if (!is_fifo(reader.get())) return fail(OsError::from_errno(EEXIST));
  // Holding a writer of our own keeps the reader from seeing end-of-file
  // whenever a setter closes its end.
  posix::UniqueFd writer(::open(path->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!writer) return fail(OsError::last());
  const int read_fd = reader.release();
  return NamedEvent(read_fd, writer.release());
}

Result<NamedEvent, OsError> NamedEvent::open(std::string_view name) {
  auto path = event_path(name);
  if (!path) return fail(path.error());
  // No O_CREAT: a missing FIFO stays missing.
  posix::UniqueFd writer(::open(path->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!writer) {
    // ENXIO: the FIFO is left over but nobody holds the event any more.
    const int err = errno == ENXIO ? ENOENT : errno;
    return fail(OsError::from_errno(err));
  }
  if (!is_fifo(writer.get())) return fail(OsError::from_errno(EINVAL));
  return NamedEvent(-1, writer.release());
}

NamedEvent::NamedEvent(NamedEvent&& other) noexcept
    : read_fd_(std::exchange(other.read_fd_, -1)), write_fd_(std::exchange(other.write_fd_, -1)) {}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    close_all();
    read_fd_ = std::exchange(other.read_fd_, -1);
    write_fd_ = std::exchange(other.write_fd_, -1);
  }
  return *this;
}

NamedEvent::~NamedEvent() { close_all(); }

void NamedEvent::close_all() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
  read_fd_ = write_fd_ = -1;
}

Result<void, OsError> NamedEvent::set() {
  if (write_fd_ < 0) return fail(OsError::from_errno(EBADF));
  auto written = posix::write_all(write_fd_, std::string_view("\1", 1));
  // A full FIFO holds unread settings already: the event is set.
  if (!written && written.error().code == EAGAIN) return {};
  return written;
}

Result<bool, OsError> NamedEvent::wait(std::chrono::milliseconds timeout) {
  if (read_fd_ < 0) return fail(OsError::from_errno(EACCES));
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{read_fd_, POLLIN, 0};
    const auto wait_ms = std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max());
    const int ready = ::poll(&pfd, 1, static_cast<int>(wait_ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(OsError::last());
    if (ready == 0) return false;
    // Take every pending setting: they all set the same one event.
    bool taken = false;
    char buf[256];
    for (;;) {
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n > 0) {
        taken = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return fail(OsError::last());
      break;
    }
    if (taken) return true;
    // Another waiter on the same event was quicker; wait on while time is left.
    if (Clock::now() >= deadline) return false;
  }
}

}  // namespace zelk::system::named_event
