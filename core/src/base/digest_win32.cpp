#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <bcrypt.h>

#include <limits>

#include "base/digest.hpp"
#include "base/panic.hpp"

namespace zelk::digest {
namespace {

// The provider is opened once and kept for the process's life; CNG allows
// one handle to serve every thread.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      panic("the system's SHA-256 provider could not be opened");
    }
    return handle;
  }();
  return provider;
}

}  // namespace

Sha256 sha256(std::string_view bytes) {
  Sha256 digest{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Hashing memory the caller owns cannot fail but for a broken system.
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0))) {
    panic("a SHA-256 hash could not be created");
  }
  bool hashed = true;
  while (hashed && !bytes.empty()) {
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), std::numeric_limits<ULONG>::max()));
    hashed = BCRYPT_SUCCESS(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0));
    bytes.remove_prefix(chunk);
  }
  hashed = hashed && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  ::BCryptDestroyHash(hash);
  if (!hashed) panic("SHA-256 hashing failed");
  return digest;
}

}  // namespace zelk::digest
