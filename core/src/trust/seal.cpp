/*
 * Converts Win32 error codes to HRESULTs and formats a SealError for display, with no
 * operating-system sealing code involved.
 */
#include "trust/seal.hpp"

#include <fmt/format.h>

namespace zelk::seal {

std::int32_t SealError::hresult_from_win32(std::int64_t code) {
  if (code <= 0) return static_cast<std::int32_t>(code);
  // Code 13 gives 0x0000000D | 0x00070000 | 0x80000000 = 0x8007000D.
  const std::uint32_t value = (static_cast<std::uint32_t>(code) & 0xFFFFu) | (7u << 16) | 0x80000000u;
  return static_cast<std::int32_t>(value);
}

SealError SealError::from_win32(std::int64_t code, std::string message) {
  return SealError{.hresult = hresult_from_win32(code), .message = std::move(message)};
}

std::string SealError::text() const {
  const std::string code = fmt::format("0x{:08X}", static_cast<std::uint32_t>(hresult));
  std::string_view shown = message;
  // Trailing spaces, tabs and line breaks are cut so the code in parentheses follows the message
  // directly.
  while (!shown.empty() && (shown.back() == ' ' || shown.back() == '\t' || shown.back() == '\r' ||
                            shown.back() == '\n')) {
    shown.remove_suffix(1);
  }
  if (shown.empty()) return code;
  return fmt::format("{} ({})", shown, code);
}

}  // namespace zelk::seal
