/*
 * Win32 support pieces: text crosses the API boundary through the utf functions, error values pair
 * a code with FormatMessage's text, SDDL becomes LocalAlloc memory held by LocalMemory, and
 * regular files are opened and then checked on the open handle. The checks run on the handle
 * rather than on the path, so they judge the very object that is returned.
 */
#include "system/win32_support.hpp"

#include <sddl.h>

#include "system/plain_file.hpp"
#include "system/utf.hpp"

namespace zelk::system::win32 {

std::wstring wide(std::string_view utf8) {
  const std::u16string units = utf::to_utf16(utf8);
  // wchar_t is 16 bits on Windows, so the units are copied one for one.
  return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view units) {
  const std::u16string copy(units.begin(), units.end());
  return utf::to_utf8(copy);
}

std::string message_for(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // Ownership is taken before the checks, so the buffer is freed on every return.
  const LocalMemory owned(buffer);
  if (length == 0 || buffer == nullptr) return {};
  std::wstring_view text(buffer, length);
  // The system's messages end in a line break and sometimes a blank, and all of these are dropped.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  return narrow(text);
}

OsError os_error(std::uint32_t code) {
  std::string message = message_for(code);
  // A code the system has no text for still yields a non-empty message.
  if (message.empty()) message = "unknown error";
  return OsError{static_cast<int>(code), std::move(message)};
}

OsError last_os_error() { return os_error(::GetLastError()); }

OsError hresult_error(std::uint32_t code) {
  const HRESULT hr = HRESULT_FROM_WIN32(code);
  // The message comes from the plain Win32 code, because FormatMessage knows that code; only the
  // stored number is the HRESULT.
  std::string message = message_for(code);
  if (message.empty()) message = "unknown error";
  return OsError{static_cast<int>(hr), std::move(message)};
}

OsError last_hresult_error() { return hresult_error(::GetLastError()); }

Result<LocalMemory, OsError> descriptor_from_sddl(std::string_view sddl) {
  LocalMemory descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl).c_str(), SDDL_REVISION_1,
                                                              descriptor.out(), nullptr)) {
    return fail(last_os_error());
  }
  return descriptor;
}

bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports wine_get_version and Windows' does not, so the lookup alone tells the two
  // apart.
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

Result<UniqueHandle, OsError> open_regular_file(const std::filesystem::path& path, DWORD access, DWORD disposition,
                                                bool no_follow) {
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  // Sharing everything keeps this open from blocking other readers, writers, renames or deletes.
  UniqueHandle file(::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr));
  if (!file) return fail(last_os_error());
  // Pipes, consoles and other devices report another type than disk here and are refused.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return fail(plain_file::not_a_regular_file());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return fail(last_os_error());
  // A folder is refused as access denied, not with the plain_file refusals.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return fail(os_error(ERROR_ACCESS_DENIED));
  // Without `no_follow`, the link was followed and these attributes are the target's; with it, the
  // reparse point itself is open and ends here.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail(plain_file::link_refused());
  return file;
}

}  // namespace zelk::system::win32
