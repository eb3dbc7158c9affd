/*
 * HMAC-SHA-512 and the two HKDF steps built on it: extract turns a salt and input key material
 * into a pseudorandom key, and expand stretches that key with an info string to a requested
 * length, one HMAC block at a time. Each HMAC state is wiped after use.
 */
#include "opaque/hkdf.hpp"

#include <algorithm>
#include <array>

#include <sodium.h>

namespace zelk::opaque {

SecretBuffer hmac_sha512(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  crypto_auth_hmacsha512_state state;
  SecretBuffer out(kHashBytes);
  crypto_auth_hmacsha512_init(&state, key.data(), key.size());
  crypto_auth_hmacsha512_update(&state, message.data(), message.size());
  crypto_auth_hmacsha512_final(&state, out.data());
  wipe(&state, sizeof state);
  return out;
}

SecretBuffer hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  // An empty salt is replaced by kHashBytes zero bytes.
  static constexpr std::array<std::uint8_t, kHashBytes> kZeroSalt{};
  return hmac_sha512(salt.empty() ? std::span<const std::uint8_t>(kZeroSalt) : salt, ikm);
}

Result<SecretBuffer, ProtocolError> hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                                                std::size_t length) {
  // An over-long request fails before any output is allocated.
  if (length > kMaxExpandBytes) return fail(ProtocolError{ProtocolError::Kind::OutputTooLong});
  SecretBuffer out(length);
  std::array<std::uint8_t, kHashBytes> block{};
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < length; ++counter) {
    // T(i) = HMAC(PRK, T(i-1) | info | i)
    crypto_auth_hmacsha512_state state;
    crypto_auth_hmacsha512_init(&state, prk.data(), prk.size());
    // The first block has no previous T, so only info and the counter are hashed.
    if (counter > 1) crypto_auth_hmacsha512_update(&state, block.data(), block.size());
    crypto_auth_hmacsha512_update(&state, info.data(), info.size());
    crypto_auth_hmacsha512_update(&state, &counter, 1);
    crypto_auth_hmacsha512_final(&state, block.data());
    wipe(&state, sizeof state);
    // The last block is cut short: length 100 with 64-byte blocks takes 64, then 36.
    const std::size_t take = std::min(kHashBytes, length - done);
    std::copy_n(block.begin(), take, out.data() + done);
    done += take;
  }
  // The last block holds output bytes, so it is wiped too.
  wipe(block.data(), block.size());
  return out;
}

}  // namespace zelk::opaque
