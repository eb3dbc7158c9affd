// Sealing through DPAPI.
#include "system/win32_support.hpp"

#include <wincrypt.h>

#include <limits>

#include "trust/seal.hpp"

namespace zelk::seal {
namespace {

// The error of the DPAPI call that just failed, taken from the thread's last
// error before anything else can change it.
SealError last_seal_error() {
  const DWORD code = ::GetLastError();
  const std::int32_t hresult = SealError::hresult_from_win32(code);
  return SealError{hresult, system::win32::message_for(static_cast<std::uint32_t>(hresult))};
}

SealError too_long() {
  return SealError{SealError::hresult_from_win32(kErrorInvalidParameter),
                   system::win32::message_for(static_cast<std::uint32_t>(
                       SealError::hresult_from_win32(kErrorInvalidParameter)))};
}

DATA_BLOB input_blob(std::span<const std::uint8_t> bytes) {
  // DPAPI only reads its input; its declaration lacks the const.
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

}  // namespace

bool can_seal_for_machine() { return true; }

Result<std::vector<std::uint8_t>, SealError> protect(std::span<const std::uint8_t> data, Scope scope) {
  if (data.size() > std::numeric_limits<DWORD>::max()) return fail(too_long());
  DATA_BLOB in = input_blob(data);
  DATA_BLOB out{};
  DWORD flags = CRYPTPROTECT_UI_FORBIDDEN;
  if (scope == Scope::Machine) flags |= CRYPTPROTECT_LOCAL_MACHINE;
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, flags, &out)) return fail(last_seal_error());
  const system::win32::LocalMemory owned(out.pbData);
  return std::vector<std::uint8_t>(out.pbData, out.pbData + out.cbData);
}

Result<SecretBuffer, SealError> unprotect(std::span<const std::uint8_t> blob) {
  if (blob.size() > std::numeric_limits<DWORD>::max()) return fail(too_long());
  DATA_BLOB in = input_blob(blob);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return fail(last_seal_error());
  }
  const system::win32::LocalMemory owned(out.pbData);
  SecretBuffer data(std::span<const std::uint8_t>(out.pbData, out.cbData));
  // The system's copy of the secret is wiped before it goes back to the heap.
  wipe(out.pbData, out.cbData);
  return data;
}

}  // namespace zelk::seal
