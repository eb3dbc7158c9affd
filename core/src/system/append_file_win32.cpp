#include <limits>
#include <string>

#include "system/append_file.hpp"
#include "system/win32_support.hpp"

namespace zelk::system::append_file {
namespace {

// Whether the file's last byte is something other than a line feed.
Result<bool, OsError> ends_mid_line(HANDLE file) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) return fail(win32::last_os_error());
  if (size.QuadPart == 0) return false;
  const auto at = static_cast<std::uint64_t>(size.QuadPart - 1);
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  char last = 0;
  DWORD n = 0;
  if (!::ReadFile(file, &last, 1, &n, &where)) return fail(win32::last_os_error());
  return n == 1 && last != '\n';
}

}  // namespace

Result<void, OsError> append_line_bytes(const std::filesystem::path& path, std::string_view bytes) {
  if (bytes.size() >= std::numeric_limits<DWORD>::max()) return fail(win32::os_error(ERROR_INVALID_PARAMETER));
  // Append access without write access: the system places every write at the
  // end of the file, whoever else appends meanwhile. Read access is for the
  // look at the last byte. A link in the journal's place is not followed.
  auto opened = win32::open_regular_file(path, FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE, OPEN_ALWAYS,
                                         /*no_follow=*/true);
  if (!opened) return fail(std::move(opened.error()));
  const win32::UniqueHandle file = std::move(*opened);
  const HANDLE h = file.get();
  auto cut = ends_mid_line(h);
  if (!cut) return fail(std::move(cut.error()));

  std::string buffer;
  if (*cut) {
    buffer.reserve(bytes.size() + 1);
    buffer.push_back('\n');
    buffer.append(bytes);
    bytes = buffer;
  }
  // One write, so that lines of several writers never mix; a short write is
  // a failure rather than a second write another line could come between.
  DWORD written = 0;
  if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
    return fail(win32::last_os_error());
  }
  if (written != bytes.size()) return fail(win32::os_error(ERROR_WRITE_FAULT));
  return {};
}

}  // namespace zelk::system::append_file
