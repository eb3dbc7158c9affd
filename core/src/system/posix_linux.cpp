#include "system/posix_linux.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/plain_file.hpp"

namespace zelk::system::posix {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Holds SIGPIPE back on this thread while a write runs, then swallows the
// one the write raised. A SIGPIPE that was already pending is left alone.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void swallow() {
    if (was_pending_) return;
    const timespec zero{};
    while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

bool is_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<UniqueFd, OsError> open_regular(const std::filesystem::path& path, int flags) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ELOOP && (flags & O_NOFOLLOW) != 0) return fail(plain_file::link_refused());
    return fail(OsError::last());
  }
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(OsError::last());
  if (S_ISDIR(st.st_mode)) return fail(OsError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(plain_file::not_a_regular_file());
  if ((flags & O_ACCMODE) != O_RDONLY) {
    // The data folder may be one others can write to (the working folder):
    // a file another account left there, or a second name of someone
    // else's file, is never written through.
    if (st.st_uid != ::geteuid() || st.st_nlink > 1) return fail(plain_file::not_ours());
    // A file of an earlier run that others could read is made private too.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0) return fail(OsError::last());
  }
  return fd;
}

Result<void, OsError> write_all(int fd, std::string_view bytes) {
  SigpipeGuard guard;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EPIPE) guard.swallow();
      return fail(OsError::from_errno(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, OsError> create_dirs(const std::filesystem::path& path) {
  // An empty path is the working folder (a data folder set to ""), which
  // exists, but stat("") says ENOENT.
  if (path.empty()) return create_dirs(".");
  struct stat st {};
  // stat follows links, so a link to a folder is a folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(OsError::from_errno(EEXIST));
  }
  if (errno != ENOENT) return fail(OsError::last());
  const auto parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto made = create_dirs(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int err = errno;
    // Someone else made it in the meantime.
    if (err == EEXIST && is_dir(path)) return {};
    return fail(OsError::from_errno(err));
  }
  return {};
}

}  // namespace zelk::system::posix
