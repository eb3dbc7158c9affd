// For Windows tests: the built executable as the program under test sees it
// (under Wine the host's root is drive Z:), started with its output going to
// a file, and waiting for what it does.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/eventually.hpp"
#include "support/test_paths.hpp"
#include "system/win32_support.hpp"

namespace zelk::test {

inline std::filesystem::path windows_path(std::string path) {
  if (path.starts_with("/")) path = "Z:" + path;
  for (auto& c : path) {
    if (c == '/') c = '\\';
  }
  return std::filesystem::path(system::win32::wide(path));
}

inline std::filesystem::path built_exe() { return windows_path(ZELK_REMOTE_EXE); }

// Screenshots go beside the build's executables, where a person finds them.
inline std::filesystem::path screenshot_dir() { return built_exe().parent_path().parent_path() / L"screenshots"; }

struct StartedProcess {
  system::win32::UniqueHandle process;
  DWORD id = 0;
};

// Starts the built executable with `arguments`, its standard output and
// error both going to the file `output`.
inline std::optional<StartedProcess> start_built_exe(std::wstring_view arguments,
                                                     const std::filesystem::path& output) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const system::win32::UniqueHandle out(::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return std::nullopt;
  std::wstring line = L"\"" + built_exe().wstring() + L"\"";
  if (!arguments.empty()) {
    line += L' ';
    line += arguments;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out.get();
  startup.hStdError = out.get();
  PROCESS_INFORMATION created{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &created)) {
    return std::nullopt;
  }
  ::CloseHandle(created.hThread);
  return StartedProcess{system::win32::UniqueHandle(created.hProcess), created.dwProcessId};
}

}  // namespace zelk::test
