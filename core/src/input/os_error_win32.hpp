// System error texts of the input module's Win32 calls: the thread's last
// error in HRESULT form, written as the system's message and the code.
// Included by the *_win32.cpp files of the input module only.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "system/win32_support.hpp"

namespace zelk::input::win32 {

// HRESULT_FROM_WIN32 of the last error; a last error of 0 is still a failure.
inline std::uint32_t last_hresult() {
  const DWORD error = ::GetLastError();
  return static_cast<std::uint32_t>(HRESULT_FROM_WIN32(error));
}

// "<message> (0x80070005)", or the code alone when the system has no message.
inline std::string error_text(std::uint32_t hr) {
  const std::string message = system::win32::message_for(hr);
  if (message.empty()) return fmt::format("0x{:08X}", hr);
  return fmt::format("{} (0x{:08X})", message, hr);
}

inline std::string last_error_text() { return error_text(last_hresult()); }

}  // namespace zelk::input::win32
