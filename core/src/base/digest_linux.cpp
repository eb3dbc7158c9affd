/*
 * Computes the SHA-256 functions with libsodium: sha256 hashes a whole buffer in one call, while
 * Sha256Stream keeps libsodium's hash state on the heap, initialised by the constructor, fed by
 * update and closed by finish.
 */
#include <sodium.h>

#include "base/digest.hpp"

namespace zelk::digest {

Sha256 sha256(std::string_view bytes) {
  // Fails the build if libsodium's digest length differs from the 32-byte array it writes into.
  static_assert(crypto_hash_sha256_BYTES == std::tuple_size_v<Sha256>);
  Sha256 digest{};
  ::crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return digest;
}

struct Sha256Stream::State {
  crypto_hash_sha256_state hash;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) { ::crypto_hash_sha256_init(&state_->hash); }
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::string_view bytes) {
  ::crypto_hash_sha256_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Sha256 Sha256Stream::finish() {
  Sha256 digest{};
  ::crypto_hash_sha256_final(&state_->hash, digest.data());
  return digest;
}

}  // namespace zelk::digest
