// HMAC-SHA-512 and HKDF-SHA-512 (RFC 2104, RFC 5869), the key schedule of the
// password login.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "opaque/protocol_error.hpp"

namespace zelk::opaque {

inline constexpr std::size_t kHashBytes = 64;
// HKDF-Expand can produce at most 255 blocks of the hash.
inline constexpr std::size_t kMaxExpandBytes = 255 * kHashBytes;

// HMAC-SHA-512 of `message` under a key of any length.
SecretBuffer hmac_sha512(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// HKDF-Extract; an empty salt stands for 64 zero bytes.
SecretBuffer hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);

// HKDF-Expand to `length` bytes; OutputTooLong above kMaxExpandBytes.
Result<SecretBuffer, ProtocolError> hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                                                std::size_t length);

}  // namespace zelk::opaque
