// Sealing small secrets at rest for this user account or for this machine
// (DPAPI on Windows). The operating-system side lives in seal_linux.cpp (and
// seal_win32.cpp); what does not depend on it lives in seal.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace zelk::seal {

// Who may open a sealed blob: the same user account on this PC, or any
// process on this PC.
enum class Scope : std::uint8_t { User, Machine };

// The scope flag as stores pass it: machine scope when true.
constexpr Scope scope_for(bool machine) { return machine ? Scope::Machine : Scope::User; }

// A failed sealing call: an HRESULT and the system's message for it (empty
// when the system has none).
struct SealError {
  std::int32_t hresult = 0;
  std::string message;

  // HRESULT_FROM_WIN32: zero and below stay as they are, a positive code keeps
  // its low 16 bits under the Win32 facility with the failure bit set.
  static std::int32_t hresult_from_win32(std::int64_t code);
  // The error for a Win32 error code and the system's message for it.
  static SealError from_win32(std::int64_t code, std::string message);

  // "<message> (0x8007000D)", trailing white space of the message removed;
  // the HRESULT alone when there is no message.
  std::string text() const;

  friend bool operator==(const SealError&, const SealError&) = default;
};

// Win32 codes the sealing side reports.
inline constexpr std::int64_t kErrorFileNotFound = 2;
inline constexpr std::int64_t kErrorAccessDenied = 5;
inline constexpr std::int64_t kErrorInvalidData = 13;
inline constexpr std::int64_t kErrorInvalidParameter = 87;

// Seals `data` for the scope, with no description, no extra entropy and never
// any user interface. The blob is the caller's.
Result<std::vector<std::uint8_t>, SealError> protect(std::span<const std::uint8_t> data, Scope scope);

// Whether this process can seal for the machine. DPAPI lets any account do
// so; on Linux only the account that owns the machine's key (root) can.
bool can_seal_for_machine();

// Opens a blob of either scope. A blob that was damaged, sealed for another
// account, or is no blob at all fails.
Result<SecretBuffer, SealError> unprotect(std::span<const std::uint8_t> blob);

}  // namespace zelk::seal
