/*
 * The Windows side of the win.hpp helpers works through the process token, security descriptors
 * and process counters. create_protected_dir makes the folder, checks its owner, then writes the
 * protected access list, and it stops at the first step that fails. Security and token failures
 * are reported as HRESULTs through hresult_error. current_exe, lock_workstation and restart_system
 * report plain Win32 codes, and close_handle reports the bare code.
 */
#include "system/win32_support.hpp"

#include <aclapi.h>
#include <psapi.h>

#include <limits>
#include <string>

#include "system/fs.hpp"
#include "system/win.hpp"

namespace zelk::system::win {
namespace {

// Protected: nothing inherited from the parent. Full access for LocalSystem
// and the Administrators, passed on to sub-folders and files.
constexpr std::string_view kProtectedDirSddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// 100-nanosecond units to nanoseconds, saturating.
std::chrono::nanoseconds from_filetime(const FILETIME& ft) {
  // A FILETIME splits one 64-bit tick count into two 32-bit halves.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Any count above kMax / 100 ticks, about 9.2e16, would overflow when multiplied by 100, so the
  // result is pinned to the largest nanosecond value.
  const std::uint64_t ns = ticks > kMax / 100 ? kMax : ticks * 100;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// Refuses a folder owned by an account other than LocalSystem, the
// Administrators or the account that runs: it may already hold files or
// links of that account's choosing, which closing it now would not undo.
Result<void, OsError> check_owner(const std::filesystem::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // This call returns its error directly instead of through GetLastError. `owner` points into
  // `descriptor`, which `owned` keeps alive until the function returns.
  const DWORD status = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                               nullptr, nullptr, nullptr, &descriptor);
  const win32::LocalMemory owned(descriptor);
  if (status != ERROR_SUCCESS) return fail(win32::hresult_error(status));
  if (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return {};
  auto me = process_user_sid();
  if (!me) return fail(me.error());
  // process_user_sid's bytes are a complete SID, so they can be passed where a PSID is expected.
  if (::EqualSid(owner, me->data())) return {};
  return fail(OsError{HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "the folder belongs to another account"});
}

}  // namespace

Result<void, OsError> create_protected_dir(const std::filesystem::path& path) {
  // The owner check follows creation, so a folder made just now (owned by the running account)
  // passes. An existing foreign folder is refused before its access list changes.
  if (auto made = fs::create_dir_all(path); !made) return made;
  if (auto checked = check_owner(path); !checked) return checked;
  auto descriptor = win32::descriptor_from_sddl(kProtectedDirSddl);
  // descriptor_from_sddl reports a plain Win32 code, which is rewrapped here as an HRESULT like
  // the other errors of this function.
  if (!descriptor) return fail(win32::hresult_error(static_cast<std::uint32_t>(descriptor.error().code)));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  // `dacl` points into the descriptor's memory, which stays alive while SetNamedSecurityInfoW
  // reads it.
  if (!::GetSecurityDescriptorDacl(descriptor->get(), &present, &dacl, &defaulted)) {
    return fail(win32::last_hresult_error());
  }
  // Applied on every call; the system passes the inheritable entries on to
  // what the folder already holds.
  std::wstring name = path.wstring();
  // PROTECTED_DACL_SECURITY_INFORMATION stops the parent's inheritable entries from being merged
  // into the folder's list.
  const DWORD status = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                               nullptr, nullptr, dacl, nullptr);
  if (status != ERROR_SUCCESS) return fail(win32::hresult_error(status));
  return {};
}

Result<std::vector<std::uint8_t>, OsError> process_user_sid() {
  HANDLE token_handle = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token_handle)) {
    return fail(win32::last_hresult_error());
  }
  // The token is owned from here, so every return closes it.
  const win32::UniqueHandle token(token_handle);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);  // learns the size; its failure is expected
  // Whole 8-byte words, so that the TOKEN_USER at the start is aligned.
  std::vector<std::uint64_t> buffer((size + 7) / 8 + 1, 0);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(),
                             static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &size)) {
    return fail(win32::last_hresult_error());
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const DWORD length = ::GetLengthSid(user->User.Sid);
  // The SID lives inside `buffer`, which is freed on return, so its bytes are copied out.
  const auto* bytes = static_cast<const std::uint8_t*>(user->User.Sid);
  return std::vector<std::uint8_t>(bytes, bytes + length);
}

Result<std::filesystem::path, OsError> current_exe() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // A return equal to the buffer size means the name was cut off, so the buffer is grown
    // instead.
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(win32::last_os_error());
    // A cut-off name fills the buffer exactly.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    // Doubling from MAX_PATH (260) runs 520, 1040 and so on up to 33280. A name still cut off at
    // that size fails with ERROR_INSUFFICIENT_BUFFER.
    if (buffer.size() >= 32768) return fail(win32::os_error(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

Result<bool, OsError> is_local_system() {
  auto sid = process_user_sid();
  if (!sid) return fail(sid.error());
  // IsValidSid is checked first, before the bytes are used as a SID.
  return ::IsValidSid(sid->data()) && ::IsWellKnownSid(sid->data(), WinLocalSystemSid);
}

ProcessUsage process_usage() {
  ProcessUsage usage;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    const auto k = from_filetime(kernel);
    const auto u = from_filetime(user);
    // The sum of the two saturated times is itself capped, rather than allowed to overflow.
    usage.cpu_time = k > std::chrono::nanoseconds::max() - u ? std::chrono::nanoseconds::max() : k + u;
  }
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) {
    // If either query fails, its field keeps the zero from ProcessUsage, so the function never
    // fails as a whole.
    usage.peak_working_set = counters.PeakWorkingSetSize;
  }
  return usage;
}

Result<void, int> close_handle(Handle handle) {
  if (::CloseHandle(handle)) return {};
  return std::unexpected(static_cast<int>(::GetLastError()));
}

Result<void, OsError> lock_workstation() {
  if (!::LockWorkStation()) return fail(win32::os_error(::GetLastError()));
  return {};
}

Result<void, OsError> restart_system() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return fail(win32::os_error(::GetLastError()));
  }
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  const bool found = ::LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &privileges.Privileges[0].Luid);
  // `err` carries whichever failed: the privilege lookup, or the adjustment (for example, a
  // privilege that was not assigned).
  DWORD err = found ? ERROR_SUCCESS : ::GetLastError();
  if (found) {
    // Succeeds also when the privilege was not assigned; that shows in GetLastError.
    ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    err = ::GetLastError();
  }
  ::CloseHandle(token);
  // The token is already closed, so both ways out of this point release it.
  if (err != ERROR_SUCCESS) return fail(win32::os_error(err));
  // This restarts the local machine with no message and no delay, closing applications by force,
  // with the restart marked as planned.
  if (!::InitiateSystemShutdownExW(nullptr, nullptr, 0, TRUE, TRUE, SHTDN_REASON_FLAG_PLANNED)) {
    return fail(win32::os_error(::GetLastError()));
  }
  return {};
}

}  // namespace zelk::system::win
