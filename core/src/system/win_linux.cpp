#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/posix_linux.hpp"
#include "system/win.hpp"
#include "system/win_linux.hpp"

namespace zelk::system::win {

namespace {

std::vector<std::uint8_t> uid_bytes(uid_t uid) {
  const auto value = static_cast<std::uint32_t>(uid);
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::chrono::nanoseconds to_duration(const timeval& tv) {
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

}  // namespace

Result<void, OsError> create_protected_dir(const std::filesystem::path& given) {
  // An empty path is the working folder, as everywhere else.
  const std::filesystem::path path = given.empty() ? std::filesystem::path(".") : given;
  if (auto made = posix::create_dirs(path); !made) return made;
  // The owner check and the mode change go through one descriptor, so both
  // apply to the same folder. Opening follows a link to the folder.
  const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(OsError::last());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(OsError::last());
  // A folder another account made may already hold files or links of its
  // choosing, which closing it now would not undo: it is refused, not taken
  // over.
  if (st.st_uid != ::geteuid()) return fail(OsError{EPERM, "the folder belongs to another account"});
  // Owner only, applied on every call, also to a folder that was there
  // before; a folder nobody else may enter also keeps others out of
  // everything it already holds.
  if (::fchmod(fd.get(), 0700) != 0) return fail(OsError::last());
  return {};
}

// The account is the effective user id, four bytes little-endian.
Result<std::vector<std::uint8_t>, OsError> process_user_sid() { return uid_bytes(::geteuid()); }

Result<bool, OsError> is_local_system() {
  auto sid = process_user_sid();
  if (!sid) return fail(sid.error());
  return *sid == uid_bytes(0);
}

Result<std::filesystem::path, OsError> current_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(OsError::from_errno(ec.value()));
  return path;
}

ProcessUsage process_usage() {
  ProcessUsage usage;
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return usage;
  usage.cpu_time = to_duration(ru.ru_utime) + to_duration(ru.ru_stime);
  // ru_maxrss is in KiB on Linux.
  const auto kib = static_cast<std::uint64_t>(ru.ru_maxrss);
  usage.peak_working_set =
      kib > std::numeric_limits<std::uint64_t>::max() / 1024 ? std::numeric_limits<std::uint64_t>::max()
                                                             : kib * 1024;
  return usage;
}

Result<void, int> close_handle(Handle handle) {
  if (::close(handle) == 0) return {};
  const int err = errno;
  // Linux has released the descriptor even when the close was interrupted;
  // reporting that as a failure would invite a second close of a reused number.
  if (err == EINTR) return {};
  return std::unexpected(err);
}

namespace {
std::atomic<std::size_t> workstation_locks{0};
std::atomic<std::size_t> restarts{0};
std::mutex lock_observer_mutex;  // guards lock_observer
std::function<void()> lock_observer;
}  // namespace

// Restarting the machine a test runs on is never wanted: the call is counted.
Result<void, OsError> restart_system() {
  restarts.fetch_add(1, std::memory_order_relaxed);
  return {};
}

std::size_t restart_system_calls() { return restarts.load(std::memory_order_relaxed); }

// There is no session lock to drive here: the call is only counted, and
// shown to a test's observer at the moment it is made.
Result<void, OsError> lock_workstation() {
  workstation_locks.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(lock_observer_mutex);
  if (lock_observer) lock_observer();
  return {};
}

void observe_lock_workstation(std::function<void()> observer) {
  std::lock_guard lock(lock_observer_mutex);
  lock_observer = std::move(observer);
}

std::size_t lock_workstation_calls() { return workstation_locks.load(std::memory_order_relaxed); }

}  // namespace zelk::system::win
