// Shared pieces of the Win32 side of the system seam: text conversion at the
// API boundary, error values from Win32 codes, handle ownership and the
// detection of Wine. Included by *_win32.cpp files only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace zelk::system::win32 {

// UTF-8 to the UTF-16 the W functions take; bytes that are not UTF-8 become U+FFFD.
std::wstring wide(std::string_view utf8);
// UTF-16 from the system to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view units);

// The system's message for a Win32 code or an HRESULT, without the line
// break it ends with; empty when the system has none.
std::string message_for(std::uint32_t code);

// The Win32 code as it is, with the system's message.
OsError os_error(std::uint32_t code);
OsError last_os_error();
// The HRESULT made from the Win32 code (HRESULT_FROM_WIN32), with the
// system's message for the code.
OsError hresult_error(std::uint32_t code);
OsError last_hresult_error();

// Owns one kernel handle and closes it on release. Owned by one thread at a
// time; moving hands the handle on.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Frees memory the system allocated with LocalAlloc (security descriptors,
// FormatMessage buffers, DPAPI output) on every way out.
class LocalMemory {
 public:
  LocalMemory() = default;
  explicit LocalMemory(void* memory) : memory_(memory) {}
  ~LocalMemory() {
    if (memory_ != nullptr) ::LocalFree(memory_);
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  LocalMemory(LocalMemory&& other) noexcept : memory_(std::exchange(other.memory_, nullptr)) {}
  LocalMemory& operator=(LocalMemory&&) = delete;

  void* get() const { return memory_; }
  void** out() { return &memory_; }

 private:
  void* memory_ = nullptr;
};

// A security descriptor built from SDDL text (revision 1).
Result<LocalMemory, OsError> descriptor_from_sddl(std::string_view sddl);

// Opens a file that must be a regular one: with `no_follow`, a link or other
// reparse point in its place is opened itself (FILE_FLAG_OPEN_REPARSE_POINT)
// and then refused; a pipe, a console or another device, and a folder, are
// refused too, with the refusals of system/plain_file.hpp.
Result<UniqueHandle, OsError> open_regular_file(const std::filesystem::path& path, DWORD access, DWORD disposition,
                                                bool no_follow);

// Whether the process runs under Wine, which lacks some of the system's
// access checks (see the tests that skip on it).
bool running_under_wine();

}  // namespace zelk::system::win32
