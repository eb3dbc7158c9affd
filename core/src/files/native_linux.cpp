// Linux side of the file operations. Drive letters map to folders through
// the roots' mounts (C: is / by default); identity is switched per thread
// with the raw system calls, since glibc's wrappers switch every thread.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "files/native.hpp"
#include "files/path.hpp"
#include "system/console.hpp"

namespace zelk::files::native {

namespace {

// ASCII-only uppercasing, so drive letters match regardless of case ('c' matches 'C'); any other
// character passes through unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The Linux path of a Windows path, through the drive mounts.
Result<std::string, IoError> linux_path(const FileRoots& roots, std::string_view path) {
  auto full = split_full_path(path);
  // A path that does not split into a drive and its names is reported as NotFound, the same as a
  // drive with no mount.
  if (!full) return fail(IoError{IoError::Kind::NotFound, {}});
  // The first mount whose letter matches wins. Tracing C: at "/" with names Users and a: out
  // starts as "/", so no slash is added before "Users"; one is added before "a", giving
  // "/Users/a".
  for (const auto& mount : roots.mounts) {
    if (upper(mount.letter) != upper(full->drive)) continue;
    std::string out = mount.folder.string();
    for (const auto& name : full->names) {
      if (out.empty() || out.back() != '/') out.push_back('/');
      out += name;
    }
    // out is empty only when the mount folder is empty and there are no names; "/" is returned in
    // that case.
    return out.empty() ? std::string("/") : out;
  }
  return fail(IoError{IoError::Kind::NotFound, {}});
}

// The Windows form of a canonical Linux path: the drive whose folder holds it.
std::optional<std::string> windows_path(const FileRoots& roots, std::string_view real) {
  // The mount with the longest folder holding the path wins, so a drive mounted inside another
  // drive's folder (D: at /mnt/d while C: is "/") claims its own files.
  const DriveMount* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& mount : roots.mounts) {
    std::string folder = mount.folder.string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Trailing slashes are trimmed first, so "/mnt/d/" compares as "/mnt/d". The '/' boundary
    // check keeps "/mnt/dx" from counting as inside "/mnt/d". The folder "/" holds every path.
    const bool inside = folder == "/" || real == folder ||
                        (real.starts_with(folder) && real.size() > folder.size() && real[folder.size()] == '/');
    if (inside && (!best || folder.size() > best_len)) best = &mount, best_len = folder.size();
  }
  if (!best) return std::nullopt;
  // For a root folder the whole real path is the rest; otherwise the folder prefix is cut. With D:
  // at /mnt/d, "/mnt/d/x/y" gives rest "/x/y" and then "D:\x\y". "/mnt/d" itself gives "D:\".
  std::string rest(best_len <= 1 ? real : real.substr(best_len));
  std::string out{upper(best->letter), ':', '\\'};
  for (const char c : rest) {
    if (c == '/') {
      // Runs of slashes collapse to a single backslash, and the slash after the drive is absorbed
      // by the "X:\" already written.
      if (out.back() != '\\') out.push_back('\\');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Times before the epoch clamp to 0. Nanoseconds are truncated to whole milliseconds: 5 s plus
// 999999999 ns gives 5999.
std::uint64_t to_ms(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

// When `link` is set, the entry is neither a folder nor special, even if `st` came from following
// the link. hidden is left false here; read_folder sets it from a leading dot.
Metadata from_stat(const struct stat& st, bool link) {
  Metadata m;
  m.name_surrogate = link;
  m.dir = S_ISDIR(st.st_mode) && !link;
  m.special = !link && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode);
  m.size = m.dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  m.modified_ms = to_ms(st.st_mtim);
  return m;
}

// The handle holds the descriptor itself; -1 marks a closed File.
int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

// Large writes go through a pipe of the writing thread's own: the caller's
// pages are lent to the pipe and the kernel copies them into the file page
// by page, as a file copy does, which costs a fraction of a write() from
// user memory. Small writes and files that take no splice write plainly.
constexpr std::size_t kSpliceFrom = std::size_t{64} << 10;

// One per thread (see splice_pipe). It is opened lazily on the first large write, dropped after
// any failure, and reopened by the next large write.
class SplicePipe {
 public:
  SplicePipe() = default;
  ~SplicePipe() { drop(); }
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  // fds[0] is the read end (out_) and fds[1] the write end (in_). An already open pipe is reused
  // as it stands.
  bool open() {
    if (out_ >= 0) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    out_ = fds[0];
    in_ = fds[1];
    (void)::fcntl(in_, F_SETPIPE_SZ, 1 << 20);  // the system's usual limit; smaller works too
    return true;
  }
  // After a failure the pipe may hold bytes the file never took.
  void drop() {
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    out_ = in_ = -1;
  }

  // Moves `bytes` into `fd`; returns how many went in and sets `error` to
  // the errno that stopped it, or 0.
  std::size_t write(int fd, std::span<const std::uint8_t> bytes, int& error) {
    // Each round, vmsplice lends as many of the remaining bytes as the pipe takes. That batch is
    // then spliced into the file in full before the next round, so the pipe is empty between
    // rounds. `done` counts only bytes that reached the file, and the caller resumes from there.
    error = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
      iovec lent{const_cast<std::uint8_t*>(bytes.data() + done), bytes.size() - done};
      const auto n = ::vmsplice(in_, &lent, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      // A zero return would make no progress, so it is treated as EIO rather than looping.
      if (n <= 0) {
        error = n < 0 ? errno : EIO;
        drop();
        return done;
      }
      // The lent pages are copied out before the next round reuses them.
      auto left = static_cast<std::size_t>(n);
      while (left > 0) {
        const auto m = ::splice(out_, nullptr, fd, nullptr, left, 0);
        if (m < 0 && errno == EINTR) continue;
        if (m <= 0) {
          error = m < 0 ? errno : EIO;
          drop();
          return done;
        }
        left -= static_cast<std::size_t>(m);
        done += static_cast<std::size_t>(m);
      }
    }
    return done;
  }

 private:
  int out_ = -1;
  int in_ = -1;
};

// Each thread has its own pipe, so concurrent writers never mix their bytes in one pipe. The
// destructor closes it when the thread ends.
thread_local SplicePipe splice_pipe;

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

// With `follow`, stat describes the target, and a second lstat decides the link flag. A link to a
// folder is therefore reported as a link and not as a folder. If that lstat fails, the entry is
// taken as no link.
Result<Metadata, IoError> metadata(const FileRoots& roots, std::string_view path, bool follow) {
  auto native = linux_path(roots, path);
  if (!native) return fail(native.error());
  struct stat st {};
  if ((follow ? ::stat(native->c_str(), &st) : ::lstat(native->c_str(), &st)) != 0) {
    return fail(IoError::from_errno(errno));
  }
  bool link = S_ISLNK(st.st_mode);
  if (follow) {
    struct stat lst {};
    link = ::lstat(native->c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  }
  return from_stat(st, link);
}

Result<FileIdentity, IoError> identity(const FileRoots& roots, std::string_view path) {
  auto native = linux_path(roots, path);
  if (!native) return fail(native.error());
  struct stat st {};
  // lstat: a link yields its own device and inode, not its target's.
  if (::lstat(native->c_str(), &st) != 0) return fail(IoError::from_errno(errno));
  return identity_of(st);
}

// realpath needs every part of the path to exist; it resolves links and "." and "..". The result
// goes back through the longest-matching mount. A real path that no mount folder holds is refused
// as NotFixedDrive.
Result<std::string, FilesError> canonical_path(const FileRoots& roots, std::string_view path) {
  auto native = linux_path(roots, path);
  if (!native) return fail(FilesError(native.error()));
  char* real = ::realpath(native->c_str(), nullptr);
  if (!real) return fail(FilesError(IoError::from_errno(errno)));
  const std::string text(real);
  std::free(real);
  auto out = windows_path(roots, text);
  if (!out) return fail(FilesError(PathRefusal::NotFixedDrive));
  return *out;
}

Result<std::vector<FileEntry>, IoError> read_folder(const FileRoots& roots, std::string_view path) {
  auto native = linux_path(roots, path);
  if (!native) return fail(native.error());
  DIR* dir = ::opendir(native->c_str());
  if (!dir) return fail(IoError::from_errno(errno));
  std::vector<FileEntry> out;
  const int dfd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) break;  // the end, or a failed read: what was read stands
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes links appear as links and never as their targets. An entry that
    // cannot be examined (for example one removed since readdir) is left out silently.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto m = from_stat(st, S_ISLNK(st.st_mode));
    // Linux has no hidden attribute, so a leading dot stands in for it.
    out.push_back(FileEntry{std::string(name), m.dir, m.size, m.modified_ms, name.starts_with('.')});
  }
  ::closedir(dir);
  return out;
}

void File::close() {
  // The handle is reset before the close, so a second close() or the destructor never closes the
  // same descriptor twice.
  if (handle_ != -1) ::close(fd_of(std::exchange(handle_, -1)));
}

Result<Metadata, IoError> File::metadata() const {
  struct stat st {};
  if (::fstat(fd_of(handle_), &st) != 0) return fail(IoError::from_errno(errno));
  // Reported as no link, because a descriptor cannot tell whether its path was one; hidden stays
  // false.
  return from_stat(st, false);
}

Result<FileIdentity, IoError> File::identity() const {
  struct stat st {};
  if (::fstat(fd_of(handle_), &st) != 0) return fail(IoError::from_errno(errno));
  return identity_of(st);
}

Result<std::int64_t, IoError> File::modified_stamp() const {
  struct stat st {};
  if (::fstat(fd_of(handle_), &st) != 0) return fail(IoError::from_errno(errno));
  // Nanoseconds since the epoch, only compared for change. For example, 10 s plus 5 ns gives
  // 10000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

Result<std::size_t, IoError> File::read(std::span<std::uint8_t> out) {
  for (;;) {
    // Retries on EINTR. A result shorter than `out` is not the end; only 0 is.
    const auto n = ::read(fd_of(handle_), out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(IoError::from_errno(errno));
  }
}

Result<void, IoError> File::write_all(std::span<const std::uint8_t> bytes) {
  // The splice route is taken only for writes of at least kSpliceFrom bytes and only when the pipe
  // opens; otherwise everything goes through the plain loop.
  if (bytes.size() >= kSpliceFrom && splice_pipe.open()) {
    int error = 0;
    // The span is advanced by exactly the bytes the file took, so the plain loop resumes at the
    // first byte not yet written and no byte is written twice.
    bytes = bytes.subspan(splice_pipe.write(fd_of(handle_), bytes, error));
    // A file that takes no splice gets the rest plainly; any other error is
    // the write's own.
    if (error != 0 && error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) {
      return fail(IoError::from_errno(error));
    }
  }
  while (!bytes.empty()) {
    const auto n = ::write(fd_of(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    // A write that takes nothing would loop forever, so it fails instead.
    if (n == 0) return fail(IoError::other("failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, IoError> File::seek(std::uint64_t position) {
  if (::lseek(fd_of(handle_), static_cast<off_t>(position), SEEK_SET) < 0) return fail(IoError::from_errno(errno));
  return {};
}

Result<void, IoError> File::set_size(std::uint64_t size) {
  if (::ftruncate(fd_of(handle_), static_cast<off_t>(size)) != 0) return fail(IoError::from_errno(errno));
  return {};
}

void File::start_writeback(std::uint64_t offset, std::uint64_t length) {
  // Only a hint: a failure leaves the writing to the flush.
  (void)::sync_file_range(fd_of(handle_), static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

Result<void, IoError> File::flush() {
  // fsync waits until the data and the file's metadata are on the disk.
  if (::fsync(fd_of(handle_)) != 0) return fail(IoError::from_errno(errno));
  return {};
}

Result<File, IoError> open_read(const FileRoots& roots, std::string_view path) {
  auto native = linux_path(roots, path);
  if (!native) return fail(native.error());
  // Without blocking: opening a pipe for reading would wait for a writer.
  // Such files are refused by the caller from the handle's metadata.
  const int fd = ::open(native->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(IoError::from_errno(errno));
  // From here the File owns the descriptor, so every early return below closes it.
  File file(fd);
  // Windows refuses to open a folder this way; so does this side.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return fail(IoError{IoError::Kind::PermissionDenied, {}});
  // A regular file gets blocking mode back, so its reads behave normally. A pipe or device keeps
  // O_NONBLOCK, which is why its reads never wait; the caller refuses such files.
  if (S_ISREG(st.st_mode) && ::fcntl(fd, F_SETFL, 0) != 0) return fail(IoError::from_errno(errno));
  return file;
}

Result<File, FilesError> open_part(const FileRoots& roots, std::string_view path, bool truncate) {
  auto native = linux_path(roots, path);
  if (!native) return fail(FilesError(native.error()));
  // O_NOFOLLOW fails with ELOOP only when the last part of the path is a symbolic link; links in
  // earlier folders are still followed.
  const int fd = ::open(native->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && errno == ELOOP) return fail(FilesError(part_is_link()));
  if (fd < 0) return fail(FilesError(IoError::from_errno(errno)));
  File file(fd);
  // An exclusive, non-blocking lock. A second open_part on the same file (its own open, so its own
  // lock owner) gets EWOULDBLOCK. The lock ends when the descriptor closes. It is advisory, so it
  // stops only other lockers.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(FilesError(FilesError::Limit{"another transfer is writing this file"}));
    return fail(FilesError(IoError::from_errno(errno)));
  }
  // The file is truncated only after the lock is held, so a file another transfer is writing is
  // never emptied.
  if (truncate) {
    if (auto cut = file.set_size(0); !cut) return fail(FilesError(cut.error()));
  }
  return file;
}

Result<void, IoError> create_folders(const FileRoots& roots, std::string_view path) {
  auto native = linux_path(roots, path);
  if (!native) return fail(native.error());
  std::string at;
  // mkdir runs on every prefix ending before a '/' (except the leading one) and on the whole path.
  // "/home/a/b" tries "/home", "/home/a" and "/home/a/b"; EEXIST counts as success.
  for (std::size_t i = 0; i <= native->size(); ++i) {
    if (i == native->size() || ((*native)[i] == '/' && i > 0)) {
      at = native->substr(0, i);
      if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return fail(IoError::from_errno(errno));
    }
  }
  return {};
}

Result<void, FilesError> rename_no_replace(const FileRoots& roots, std::string_view from, std::string_view to) {
  auto a = linux_path(roots, from);
  auto b = linux_path(roots, to);
  if (!a) return fail(FilesError(a.error()));
  if (!b) return fail(FilesError(b.error()));
  // RENAME_NOREPLACE refuses atomically when `to` exists, so no check-then-move gap lets another
  // file be overwritten.
  if (::renameat2(AT_FDCWD, a->c_str(), AT_FDCWD, b->c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return fail(FilesError(FilesError::AlreadyThere{}));
    return fail(FilesError(IoError::from_errno(errno)));
  }
  return {};
}

Result<void, IoError> rename_replace(const FileRoots& roots, std::string_view from, std::string_view to) {
  auto a = linux_path(roots, from);
  auto b = linux_path(roots, to);
  if (!a) return fail(a.error());
  if (!b) return fail(b.error());
  // rename replaces an existing file at `to` in one step.
  if (::rename(a->c_str(), b->c_str()) != 0) return fail(IoError::from_errno(errno));
  return {};
}

Result<void, IoError> remove_file(const FileRoots& roots, std::string_view path) {
  auto native = linux_path(roots, path);
  if (!native) return fail(native.error());
  if (::unlink(native->c_str()) != 0) return fail(IoError::from_errno(errno));
  return {};
}

Result<std::uint64_t, IoError> free_space(const FileRoots& roots, std::string_view folder) {
  auto native = linux_path(roots, folder);
  if (!native) return fail(native.error());
  struct statvfs st {};
  if (::statvfs(native->c_str(), &st) != 0) return fail(IoError::from_errno(errno));
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4096000.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::vector<std::string> system_folders() {
  // The system's own folders, and those whose files are the kernel's or
  // devices rather than data.
  return {"C:\\usr", "C:\\etc", "C:\\var", "C:\\opt", "C:\\proc", "C:\\sys", "C:\\dev", "C:\\run"};
}

Result<std::string, FilesError> console_user_key() {
  const auto own = system::console::process_uid();
  // The key is the decimal uid, the same text compute_roots stores in user_key, so the two compare
  // directly.
  if (own != 0) return std::to_string(own);  // the process is the user
  const auto uid = system::console::active_user_uid();
  if (!uid) return fail(FilesError(FilesError::NoUser{}));
  return std::to_string(*uid);
}

Result<FileRoots, FilesError> compute_roots() {
  const auto own = system::console::process_uid();
  FileRoots roots;
  // C: is always "/", so every Linux path has a Windows form under C:.
  roots.mounts.push_back(DriveMount{'C', "/"});
  std::string home;
  // When running as root, the roots are those of the console user, with a UserIdentity (no token,
  // that user's uid, gid and groups) for impersonate. Otherwise they are the process's own, from
  // HOME, and roots.user is not set.
  if (own == 0) {
    const auto uid = system::console::active_user_uid();
    if (!uid) return fail(FilesError(FilesError::NoUser{}));
    struct passwd pw {};
    struct passwd* found = nullptr;
    // getpwuid_r fails with ERANGE when the entry does not fit in 16384 bytes; this is reported as
    // NoUser.
    std::vector<char> buffer(16384);
    if (::getpwuid_r(*uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !pw.pw_dir ||
        !*pw.pw_dir) {
      return fail(FilesError(FilesError::NoUser{}));
    }
    home = pw.pw_dir;
    UserIdentity user{nullptr, *uid, pw.pw_gid, {}};
    // When the user is in more than `count` groups, getgrouplist returns -1 and sets `count` to
    // the number needed, so the list is grown and read again.
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      ::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count);
    }
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    user.groups.assign(groups.begin(), groups.end());
    roots.user = std::move(user);
    roots.user_key = std::to_string(*uid);
  } else {
    const char* env = std::getenv("HOME");
    if (!env || !*env) return fail(FilesError(FilesError::NoUser{}));
    home = env;
    roots.user_key = std::to_string(own);
  }
  // home is mapped through the mounts: with C: at "/", "/home/a" becomes "C:\home\a".
  auto profile = windows_path(roots, home);
  if (!profile) return fail(FilesError(FilesError::NoUser{}));
  roots.profile = *profile;
  roots.downloads = join_path(roots.profile, "Downloads");
  roots.drives = {"C:\\"};
  roots.protected_folders = system_folders();
  // A known folder is listed only when it exists and is a folder. Links are followed here, but
  // from_stat reports a followed link as not a folder, so a link in its place is left out.
  for (const char* name : {"Desktop", "Documents", "Downloads"}) {
    const auto folder = join_path(roots.profile, name);
    if (auto m = metadata(roots, folder, true); m && m->dir) roots.known_folders.push_back(folder);
  }
  roots.user_profiles = "C:\\home";
  return roots;
}

Result<void, FilesError> impersonate(const UserIdentity& user) {
  std::vector<gid_t> groups(user.groups.begin(), user.groups.end());
  // Raw calls: they change this thread alone; the saved ids stay root's so
  // that revert can come back.
  if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
      ::syscall(SYS_setresgid, -1, user.gid, -1) != 0 || ::syscall(SYS_setresuid, -1, user.uid, -1) != 0) {
    // errno is saved before revert, whose calls may overwrite it.
    const int err = errno;
    (void)revert(user);
    return fail(FilesError(FilesError::Os{OsError::from_errno(err).text()}));
  }
  return {};
}

Result<void, std::string> revert(const UserIdentity&) {
  const gid_t none[1] = {0};
  // The reverse order of impersonate: the uid comes back first (allowed because the saved uid is
  // still root), and only then may the gid and the groups change. Zero groups empties the
  // supplementary list.
  if (::syscall(SYS_setresuid, -1, 0, -1) != 0 || ::syscall(SYS_setresgid, -1, 0, -1) != 0 ||
      ::syscall(SYS_setgroups, 0, none) != 0) {
    return fail(OsError::last().text());
  }
  return {};
}

}  // namespace zelk::files::native
