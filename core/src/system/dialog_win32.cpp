#include "system/dialog.hpp"
#include "system/win32_support.hpp"

#include <io.h>

#include <cstdio>

namespace zelk::system::dialog {
namespace {

bool write_bytes(HANDLE out, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

// A handle the process was started with that leads somewhere a person or
// program reads: a file, a pipe or a console (the NUL device is none).
bool handed_down(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  switch (::GetFileType(handle)) {
    case FILE_TYPE_DISK:
    case FILE_TYPE_PIPE:
      return true;
    case FILE_TYPE_CHAR: {
      DWORD mode = 0;
      return ::GetConsoleMode(handle, &mode) != FALSE;
    }
    default:
      return false;
  }
}

bool write_line(HANDLE out, std::string_view line) {
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode)) {
    // A console takes UTF-16; bytes would be read in its code page.
    const std::wstring text = win32::wide(line);
    std::wstring_view rest = text;
    while (!rest.empty()) {
      DWORD written = 0;
      if (!::WriteConsoleW(out, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) || written == 0) {
        return false;
      }
      rest.remove_prefix(written);
    }
    return true;
  }
  // Redirected to a file or a pipe: the UTF-8 bytes as they are.
  return write_bytes(out, line);
}

}  // namespace

bool write_to_parent_console(std::string_view line) {
  // What the starter handed down comes first: a window program started with
  // its output redirected has no console, and its parent may have none either.
  if (HANDLE given = ::GetStdHandle(STD_ERROR_HANDLE); handed_down(given)) return write_line(given, line);
  // ERROR_ACCESS_DENIED: the process has a console already (a console
  // program started from one), which is the one to write to.
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) return false;
  HANDLE out = ::GetStdHandle(STD_ERROR_HANDLE);
  win32::UniqueHandle console;
  if (out == nullptr || out == INVALID_HANDLE_VALUE) {
    // A window program attached late has no standard handles of its own.
    console = win32::UniqueHandle(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                                nullptr));
    if (!console) return false;
    out = console.get();
  }
  return write_line(out, line);
}

void use_parent_console_for_output() {
  if (handed_down(::GetStdHandle(STD_OUTPUT_HANDLE))) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // The C run-time's stdout of a window program leads nowhere until then.
  if (std::freopen("CONOUT$", "w", stdout) != nullptr) {
    ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stdout))));
  }
}

void show_error_box(std::string_view title, std::string_view text) {
  ::MessageBoxW(nullptr, win32::wide(text).c_str(), win32::wide(title).c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace zelk::system::dialog
