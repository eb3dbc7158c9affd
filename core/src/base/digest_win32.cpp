/*
 * Computes the SHA-256 functions with Windows CNG. One SHA-256 provider is opened on first use and
 * shared; each Sha256Stream owns a hash object made from it, destroyed with its State, fed by
 * update and closed by finish, and sha256 runs one such stream. Any CNG failure panics rather than
 * returning an error.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "base/digest.hpp"
#include "base/panic.hpp"

namespace zelk::digest {
namespace {

// The provider is opened once and kept for the process's life; CNG allows
// one handle to serve every thread.
BCRYPT_ALG_HANDLE sha256_provider() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      panic("the system's SHA-256 provider could not be opened");
    }
    return handle;
  }();
  return provider;
}

void hash_data(BCRYPT_HASH_HANDLE hash, std::string_view bytes) {
  while (!bytes.empty()) {
    // BCryptHashData takes a ULONG length, so larger inputs go in pieces of at most ULONG's
    // maximum, e.g. 5 GiB as 4294967295 bytes and then the rest.
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), std::numeric_limits<ULONG>::max()));
    if (!BCRYPT_SUCCESS(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0))) {
      panic("SHA-256 hashing failed");
    }
    bytes.remove_prefix(chunk);
  }
}

}  // namespace

struct Sha256Stream::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  // A null buffer and zero length let CNG allocate the hash object's memory itself.
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(sha256_provider(), &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    panic("a SHA-256 hash could not be created");
  }
}
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::string_view bytes) { hash_data(state_->hash, bytes); }

Sha256 Sha256Stream::finish() {
  Sha256 digest{};
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    panic("SHA-256 hashing failed");
  }
  return digest;
}

Sha256 sha256(std::string_view bytes) {
  // Hashing memory the caller owns cannot fail but for a broken system.
  Sha256Stream stream;
  stream.update(bytes);
  return stream.finish();
}

}  // namespace zelk::digest
