// The OPRF of RFC 9497, suite ristretto255-SHA512, base mode (no proofs).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "opaque/protocol_error.hpp"

namespace zelk::opaque {

inline constexpr std::size_t kElementBytes = 32;
inline constexpr std::size_t kScalarBytes = 32;
inline constexpr std::size_t kOprfOutputBytes = 64;

// A ristretto255 point in its canonical 32-byte encoding.
using Element = std::array<std::uint8_t, kElementBytes>;

// True for a canonical ristretto255 encoding of a point other than the identity.
bool is_valid_element(std::span<const std::uint8_t> bytes);
// True for 32 little-endian bytes below the group order.
bool is_canonical_scalar(std::span<const std::uint8_t> bytes);

// expand_message_xmd with SHA-512 (RFC 9380 section 5.3.1); at most 255 * 64
// bytes and a tag of at most 255 bytes, OutputTooLong otherwise.
Result<SecretBuffer, ProtocolError> expand_message_xmd(std::span<const std::uint8_t> message,
                                                       std::span<const std::uint8_t> dst, std::size_t length);

// HashToGroup of the suite ("HashToGroup-" with the suite's context string).
Result<Element, ProtocolError> hash_to_group(std::span<const std::uint8_t> input);

// A private scalar and its public element.
struct OprfKeyPair {
  SecretBuffer sk;  // 32 bytes, little-endian scalar
  Element pk{};
};

// DeriveKeyPair(seed, info) of RFC 9497; DeriveKeyPair when all 256 tries give zero.
Result<OprfKeyPair, ProtocolError> derive_key_pair(std::span<const std::uint8_t> seed,
                                                   std::span<const std::uint8_t> info);

// What Blind gives the client: the blind to keep and the element to send.
struct Blinded {
  SecretBuffer blind;  // 32 bytes, little-endian scalar
  Element blinded_element{};
};

// Blind with a fresh random scalar.
Result<Blinded, ProtocolError> blind(std::span<const std::uint8_t> input);
// Blind with a given scalar (32 bytes, non-zero, canonical): for published vectors.
Result<Blinded, ProtocolError> blind_with(std::span<const std::uint8_t> input, std::span<const std::uint8_t> blind);

// BlindEvaluate: the server's key applied to the client's element. InvalidPoint
// for an invalid or identity element.
Result<Element, ProtocolError> blind_evaluate(std::span<const std::uint8_t> sk,
                                              std::span<const std::uint8_t> blinded_element);

// Finalize: the 64-byte OPRF output of `input` from the server's evaluation.
Result<SecretBuffer, ProtocolError> finalize(std::span<const std::uint8_t> input, std::span<const std::uint8_t> blind,
                                             std::span<const std::uint8_t> evaluated_element);

// The unblinded evaluation the server could compute itself (tests, and the
// OPRF output of a password under a known key).
Result<SecretBuffer, ProtocolError> evaluate(std::span<const std::uint8_t> sk, std::span<const std::uint8_t> input);

}  // namespace zelk::opaque
