/*
 * Windows side of plain files: `File` keeps a HANDLE cast to an integer in `handle_`, and
 * `as_handle` casts it back for each call. Openers go through `win32::open_regular_file` with the
 * access, creation mode and link refusal each one needs, and `as_file` takes over the handle it
 * returns. Writes and reads are split into pieces a DWORD can count. Each read names its offset in
 * an OVERLAPPED rather than moving a shared position.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include "system/plain_file.hpp"
#include "system/win32_support.hpp"

namespace zelk::system::plain_file {
namespace {

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

Result<File, OsError> as_file(Result<win32::UniqueHandle, OsError> handle) {
  if (!handle) return fail(std::move(handle.error()));
  // Release gives up ownership, so the wrapper does not close the handle that `File` now holds.
  return File(reinterpret_cast<std::intptr_t>(handle->release()));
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
    // WriteFile counts in a DWORD, so a view over 4 GiB goes in several calls, the first asking
    // 4294967295 bytes.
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

Result<std::size_t, OsError> File::read_at(std::uint64_t offset, std::span<char> into) const {
  std::size_t got = 0;
  while (got < into.size()) {
    const std::uint64_t at = offset + got;
    // The 64-bit offset is split into two DWORDs: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size() - got, std::numeric_limits<DWORD>::max()));
    DWORD n = 0;
    if (!::ReadFile(as_handle(handle_), into.data() + got, want, &n, &where)) {
      // A read at or past the end may fail with ERROR_HANDLE_EOF, which ends the loop like a zero
      // count.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return fail(win32::last_os_error());
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

Result<std::uint64_t, OsError> File::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(as_handle(handle_), &size)) return fail(win32::last_os_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<File, OsError> create_or_truncate(const std::filesystem::path& path) {
  // Emptied only once it is known to be a regular file of its own name.
  auto file = win32::open_regular_file(path, GENERIC_WRITE, OPEN_ALWAYS, /*no_follow=*/true);
  // SetEndOfFile cuts at the current position, which is the start on a fresh handle, so an
  // existing file is emptied.
  if (file && !::SetEndOfFile(file->get())) return fail(win32::last_os_error());
  return as_file(std::move(file));
}

Result<File, OsError> create_new(const std::filesystem::path& path) {
  // CREATE_NEW fails on any existing name, a link included.
  return as_file(win32::open_regular_file(path, GENERIC_WRITE, CREATE_NEW, /*no_follow=*/true));
}

bool already_exists(const OsError& error) {
  // Either code is taken as the name being there already.
  return error.code == ERROR_FILE_EXISTS || error.code == ERROR_ALREADY_EXISTS;
}

Result<File, OsError> open_regular(const std::filesystem::path& path, Links links) {
  return as_file(win32::open_regular_file(path, GENERIC_READ, OPEN_EXISTING, links == Links::Refuse));
}

Result<void, OsError> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Unlike the Linux side, the owner of a file at `to` is not checked here.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(win32::last_os_error());
  }
  return {};
}

Result<void, OsError> remove_file(const std::filesystem::path& path) {
  // DeleteFileW removes a link itself, never what it leads to.
  if (!::DeleteFileW(path.c_str())) {
    const DWORD err = ::GetLastError();
    // Only ERROR_FILE_NOT_FOUND counts as already gone; a missing folder is still returned as an
    // error.
    if (err != ERROR_FILE_NOT_FOUND) return fail(win32::os_error(err));
  }
  return {};
}

Result<void, OsError> sync_folder(const std::filesystem::path& /*folder*/) {
  // Windows has no flush of a folder's entries for an ordinary caller: the
  // rename above is written through (MOVEFILE_WRITE_THROUGH), which is what
  // it offers instead.
  return {};
}

bool not_found(const OsError& error) {
  return error.code == ERROR_FILE_NOT_FOUND || error.code == ERROR_PATH_NOT_FOUND;
}

}  // namespace zelk::system::plain_file
