#include <algorithm>
#include <limits>
#include <utility>

#include "system/plain_file.hpp"
#include "system/win32_support.hpp"

namespace zelk::system::plain_file {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

Result<File, OsError> open_for_writing(const std::filesystem::path& path, DWORD disposition) {
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, disposition,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::last_os_error());
  return File(reinterpret_cast<std::intptr_t>(h));
}

}  // namespace

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != kClosed) ::CloseHandle(as_handle(handle_));
    handle_ = std::exchange(other.handle_, kClosed);
  }
  return *this;
}

File::~File() {
  if (handle_ != kClosed) ::CloseHandle(as_handle(handle_));
}

Result<void, OsError> File::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max()));
    DWORD written = 0;
    if (!::WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr)) return fail(win32::last_os_error());
    if (written == 0) return fail(win32::os_error(ERROR_WRITE_FAULT));  // no progress: do not spin
    bytes.remove_prefix(written);
  }
  return {};
}

Result<void, OsError> File::sync() const {
  if (!::FlushFileBuffers(as_handle(handle_))) return fail(win32::last_os_error());
  return {};
}

Result<File, OsError> create_or_truncate(const std::filesystem::path& path) {
  return open_for_writing(path, CREATE_ALWAYS);
}

Result<File, OsError> create_new(const std::filesystem::path& path) { return open_for_writing(path, CREATE_NEW); }

bool already_exists(const OsError& error) {
  return error.code == ERROR_FILE_EXISTS || error.code == ERROR_ALREADY_EXISTS;
}

Result<void, OsError> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(win32::last_os_error());
  }
  return {};
}

Result<std::string, OsError> read_all(const std::filesystem::path& path) {
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::last_os_error());
  const win32::UniqueHandle file(h);
  std::string text;
  char chunk[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, chunk, sizeof chunk, &n, nullptr)) return fail(win32::last_os_error());
    if (n == 0) return text;
    text.append(chunk, n);
  }
}

bool not_found(const OsError& error) {
  return error.code == ERROR_FILE_NOT_FOUND || error.code == ERROR_PATH_NOT_FOUND;
}

}  // namespace zelk::system::plain_file
