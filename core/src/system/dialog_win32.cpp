#include "system/dialog.hpp"
#include "system/win32_support.hpp"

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

}  // namespace

bool write_to_parent_console(std::string_view line) {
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

void show_error_box(std::string_view title, std::string_view text) {
  ::MessageBoxW(nullptr, win32::wide(text).c_str(), win32::wide(title).c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace zelk::system::dialog
