// Capture errors from Windows failures. Included by the *_win32.cpp files of
// the capture module only.
#pragma once

#include <cstdint>

#include <fmt/format.h>

#include "capture/capture_error.hpp"
#include "system/win32_support.hpp"

namespace zelk::capture::win32 {

// The HRESULT with the system's message for it (or the code alone, as
// 0x and eight upper-case digits, when the system has no message).
inline CaptureError os_error(long hr) {
  const auto code = static_cast<std::uint32_t>(hr);
  auto text = system::win32::message_for(code);
  if (text.empty()) text = fmt::format("0x{:08X}", code);
  return CaptureError::os(code, std::move(text));
}

// The HRESULT made from the thread's last Win32 error.
inline CaptureError last_error() {
  const DWORD error = ::GetLastError();
  return os_error(static_cast<long>(error == 0 ? 0x80004005u : (0x80070000u | (error & 0xFFFF))));
}

}  // namespace zelk::capture::win32
