/*
 * Implements a ristretto255/SHA-512 OPRF on top of libsodium, for both the client and the server
 * side. expand_message_xmd stretches a message and a domain tag into uniform bytes. hash_to_group
 * maps those bytes to a point, and hash_to_scalar reduces them to a scalar for derive_key_pair. A
 * client calls blind or blind_with to multiply the hashed input by a secret scalar, the server
 * applies its key with blind_evaluate, and finalize removes the blind and hashes the result.
 * evaluate reaches the same output directly from the key, and inputs are checked before group
 * operations, with failures returned as ProtocolError kinds.
 */
#include "opaque/oprf.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include <sodium.h>

namespace zelk::opaque {
namespace {

using Kind = ProtocolError::Kind;

// SHA-512's input block size; expand_message_xmd starts its first hash with this many zero bytes.
constexpr std::size_t kSha512Block = 128;

// "OPRFV1-" || mode 0 || "-" || suite name.
constexpr std::string_view kContextString{"OPRFV1-\0-ristretto255-SHA512", 28};


// Builds a domain-separation tag from the prefix followed by the context string: "HashToGroup-"
// (12 bytes) plus the 28 context bytes gives a 40-byte tag, well under the 255-byte limit of
// expand_message_xmd.
std::vector<std::uint8_t> tag(std::string_view prefix) {
  std::vector<std::uint8_t> out(prefix.begin(), prefix.end());
  out.insert(out.end(), kContextString.begin(), kContextString.end());
  return out;
}

// A buffer for concatenating secret inputs; wiped on every return.
class Scratch {
 public:
  void add(std::span<const std::uint8_t> bytes) { buffer_.append(bytes); }
  void add(std::string_view text) { buffer_.append(text); }
  // Writes the low 16 bits of value big-endian, so 300 becomes 0x01 0x2c. Higher bits are dropped,
  // which is why callers reject lengths above 65535 before framing them.
  void add_u16(std::size_t value) {
    const std::uint8_t be[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    buffer_.append(be);
  }
  void add_u8(std::uint8_t value) { buffer_.append(std::span<const std::uint8_t>(&value, 1)); }
  std::span<const std::uint8_t> bytes() const { return buffer_.bytes(); }

 private:
  SecretBuffer buffer_;
};

// Expands to 64 uniform bytes and reduces them modulo the group order, which gives a scalar close
// to uniform. The result can still be zero, a case derive_key_pair retries.
Result<SecretBuffer, ProtocolError> hash_to_scalar(std::span<const std::uint8_t> message,
                                                   std::span<const std::uint8_t> dst) {
  auto wide = expand_message_xmd(message, dst, crypto_core_ristretto255_NONREDUCEDSCALARBYTES);
  if (!wide) return fail(wide.error());
  SecretBuffer scalar(kScalarBytes);
  crypto_core_ristretto255_scalar_reduce(scalar.data(), wide->data());
  return scalar;
}

}  // namespace

// Requires exactly 32 bytes and an encoding libsodium accepts; the extra zero check rejects the
// all-zero encoding.
bool is_valid_element(std::span<const std::uint8_t> bytes) {
  return bytes.size() == kElementBytes && crypto_core_ristretto255_is_valid_point(bytes.data()) == 1 &&
         sodium_is_zero(bytes.data(), bytes.size()) == 0;
}

bool is_canonical_scalar(std::span<const std::uint8_t> bytes) {
  // The group order L, little-endian.
  static constexpr std::array<std::uint8_t, kScalarBytes> kOrder = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Any length other than 32 is rejected before the comparison.
  if (bytes.size() != kScalarBytes) return false;
  // Branch-free little-endian comparison bytes < L.
  unsigned borrow = 0;
  // Subtracts L byte by byte from the least significant end. A negative difference wraps the
  // unsigned value, so bit 8 holds the borrow. A scalar equal to L leaves every difference zero
  // and returns false, while an all-zero scalar borrows at every byte and returns true.
  for (std::size_t i = 0; i < kScalarBytes; ++i) {
    borrow = (static_cast<unsigned>(bytes[i]) - kOrder[i] - borrow) >> 8 & 1;
  }
  return borrow == 1;
}

Result<SecretBuffer, ProtocolError> expand_message_xmd(std::span<const std::uint8_t> message,
                                                       std::span<const std::uint8_t> dst, std::size_t length) {
  constexpr std::size_t kB = crypto_hash_sha512_BYTES;
  // Number of 64-byte digests needed, rounded up: length 100 takes 2 blocks, and the second
  // contributes 36 bytes.
  const std::size_t blocks = (length + kB - 1) / kB;
  // The block index and the tag length are each framed in one byte and the output length in two,
  // so larger values cannot be encoded.
  if (blocks > 255 || length > 65535 || dst.size() > 255) return fail(ProtocolError{Kind::OutputTooLong});

  const std::uint8_t dst_len = static_cast<std::uint8_t>(dst.size());
  const std::uint8_t length_be[2] = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  static constexpr std::array<std::uint8_t, kSha512Block> kZeroPad{};
  const std::uint8_t zero = 0;

  crypto_hash_sha512_state state;
  std::array<std::uint8_t, kB> b0{};
  crypto_hash_sha512_init(&state);
  // b0 hashes a zero block, the message, the two-byte length, a zero byte, and the tag with its
  // length byte. It never reaches the output and only seeds the chain below.
  crypto_hash_sha512_update(&state, kZeroPad.data(), kZeroPad.size());
  crypto_hash_sha512_update(&state, message.data(), message.size());
  crypto_hash_sha512_update(&state, length_be, 2);
  crypto_hash_sha512_update(&state, &zero, 1);
  crypto_hash_sha512_update(&state, dst.data(), dst.size());
  crypto_hash_sha512_update(&state, &dst_len, 1);
  crypto_hash_sha512_final(&state, b0.data());

  SecretBuffer out(length);
  std::array<std::uint8_t, kB> bi{};
  std::array<std::uint8_t, kB> mixed{};
  for (std::size_t i = 1; i <= blocks; ++i) {
    // The first block hashes b0 itself; each later block hashes b0 XOR the previous block, so
    // every output block depends on the one before.
    for (std::size_t j = 0; j < kB; ++j) mixed[j] = b0[j] ^ (i == 1 ? 0 : bi[j]);
    const std::uint8_t index = static_cast<std::uint8_t>(i);
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, mixed.data(), mixed.size());
    crypto_hash_sha512_update(&state, &index, 1);
    crypto_hash_sha512_update(&state, dst.data(), dst.size());
    crypto_hash_sha512_update(&state, &dst_len, 1);
    crypto_hash_sha512_final(&state, bi.data());
    const std::size_t offset = (i - 1) * kB;
    // The last block is cut to the bytes that remain, so length need not be a multiple of 64.
    // Length 0 runs no iterations and returns an empty buffer.
    std::copy_n(bi.begin(), std::min(kB, length - offset), out.data() + offset);
  }
  // Clears the hash state and intermediate digests, since they are derived from inputs that may be
  // secret.
  wipe(&state, sizeof state);
  wipe(b0.data(), b0.size());
  wipe(bi.data(), bi.size());
  wipe(mixed.data(), mixed.size());
  return out;
}

Result<Element, ProtocolError> hash_to_group(std::span<const std::uint8_t> input) {
  // Built on the first call and reused by every later call.
  static const std::vector<std::uint8_t> kDst = tag("HashToGroup-");
  auto uniform = expand_message_xmd(input, kDst, crypto_core_ristretto255_HASHBYTES);
  if (!uniform) return fail(uniform.error());
  Element element{};
  // The result is not checked here; an identity point is caught later by the scalar multiplication
  // in blind_with or evaluate.
  crypto_core_ristretto255_from_hash(element.data(), uniform->data());
  return element;
}

Result<OprfKeyPair, ProtocolError> derive_key_pair(std::span<const std::uint8_t> seed,
                                                   std::span<const std::uint8_t> info) {
  static const std::vector<std::uint8_t> kDst = tag("DeriveKeyPair");
  // The info length is framed in two bytes by add_u16.
  if (info.size() > 65535) return fail(ProtocolError{Kind::TooLong});
  Scratch input;
  input.add(seed);
  input.add_u16(info.size());
  input.add(info);
  input.add_u8(0);
  // The counter byte sits last in the input, so each try overwrites it in place without rebuilding
  // the buffer.
  SecretBuffer derive_input(input.bytes());
  for (unsigned counter = 0; counter <= 255; ++counter) {
    derive_input.data()[derive_input.size() - 1] = static_cast<std::uint8_t>(counter);
    auto sk = hash_to_scalar(derive_input.bytes(), kDst);
    if (!sk) return fail(sk.error());
    // A zero scalar is skipped and the next counter tried; if all counters 0 to 255 give zero,
    // DeriveKeyPair is returned.
    if (sodium_is_zero(sk->data(), sk->size())) continue;
    OprfKeyPair pair{std::move(*sk), {}};
    // The public key is the secret scalar times the base point.
    crypto_scalarmult_ristretto255_base(pair.pk.data(), pair.sk.data());
    return pair;
  }
  return fail(ProtocolError{Kind::DeriveKeyPair});
}

Result<Blinded, ProtocolError> blind(std::span<const std::uint8_t> input) {
  SecretBuffer scalar(kScalarBytes);
  // Draws again until the scalar is non-zero, since blind_with rejects zero and finalize must
  // invert the blind.
  do {
    crypto_core_ristretto255_scalar_random(scalar.data());
  } while (sodium_is_zero(scalar.data(), scalar.size()));
  return blind_with(input, scalar.bytes());
}

Result<Blinded, ProtocolError> blind_with(std::span<const std::uint8_t> input, std::span<const std::uint8_t> blind) {
  // Non-canonical and zero blinds are refused here because finalize inverts the blind, and zero
  // has no inverse.
  if (!is_canonical_scalar(blind) || sodium_is_zero(blind.data(), blind.size())) {
    return fail(ProtocolError{Kind::InvalidInput});
  }
  auto element = hash_to_group(input);
  if (!element) return fail(element.error());
  // The blind is copied into the result so the client can hand it to finalize later.
  Blinded out{SecretBuffer(blind), {}};
  // Fails when the input maps to the identity element.
  if (crypto_scalarmult_ristretto255(out.blinded_element.data(), blind.data(), element->data()) != 0) {
    return fail(ProtocolError{Kind::InvalidInput});
  }
  return out;
}

Result<Element, ProtocolError> blind_evaluate(std::span<const std::uint8_t> sk,
                                              std::span<const std::uint8_t> blinded_element) {
  // The element arrives from the client, so it is validated before the key is applied to it.
  if (!is_valid_element(blinded_element)) return fail(ProtocolError{Kind::InvalidPoint});
  if (sk.size() != kScalarBytes) return fail(ProtocolError{Kind::Malformed});
  Element out{};
  if (crypto_scalarmult_ristretto255(out.data(), sk.data(), blinded_element.data()) != 0) {
    return fail(ProtocolError{Kind::InvalidPoint});
  }
  return out;
}

namespace {

// Hash(len(input) || input || len(element) || element || "Finalize")
SecretBuffer finalize_hash(std::span<const std::uint8_t> input, std::span<const std::uint8_t> unblinded) {
  // Each variable-length part is preceded by its two-byte length, so different splits of the same
  // bytes hash differently.
  Scratch data;
  data.add_u16(input.size());
  data.add(input);
  data.add_u16(unblinded.size());
  data.add(unblinded);
  data.add("Finalize");
  SecretBuffer out(kOprfOutputBytes);
  crypto_hash_sha512(out.data(), data.bytes().data(), data.bytes().size());
  return out;
}

}  // namespace

// Multiplying the evaluated element by the blind's inverse leaves the key times the hashed input,
// the same point evaluate computes. For the same key and input, both paths therefore give the same
// 64 bytes.
Result<SecretBuffer, ProtocolError> finalize(std::span<const std::uint8_t> input, std::span<const std::uint8_t> blind,
                                             std::span<const std::uint8_t> evaluated_element) {
  // Checked first because finalize_hash frames the input length in two bytes.
  if (input.size() > 65535) return fail(ProtocolError{Kind::TooLong});
  if (!is_valid_element(evaluated_element)) return fail(ProtocolError{Kind::InvalidPoint});
  if (blind.size() != kScalarBytes) return fail(ProtocolError{Kind::Malformed});
  SecretBuffer inverse(kScalarBytes);
  // Inversion fails for a zero blind.
  if (crypto_core_ristretto255_scalar_invert(inverse.data(), blind.data()) != 0) {
    return fail(ProtocolError{Kind::InvalidInput});
  }
  SecretBuffer unblinded(kElementBytes);
  if (crypto_scalarmult_ristretto255(unblinded.data(), inverse.data(), evaluated_element.data()) != 0) {
    return fail(ProtocolError{Kind::InvalidPoint});
  }
  return finalize_hash(input, unblinded.bytes());
}

// Skips blinding: the key multiplies the hashed input directly, so only a caller holding sk can
// use it.
Result<SecretBuffer, ProtocolError> evaluate(std::span<const std::uint8_t> sk, std::span<const std::uint8_t> input) {
  if (input.size() > 65535) return fail(ProtocolError{Kind::TooLong});
  if (sk.size() != kScalarBytes) return fail(ProtocolError{Kind::Malformed});
  auto element = hash_to_group(input);
  if (!element) return fail(element.error());
  SecretBuffer evaluated(kElementBytes);
  // An identity product is reported as InvalidInput here, whereas blind_evaluate reports it as
  // InvalidPoint.
  if (crypto_scalarmult_ristretto255(evaluated.data(), sk.data(), element->data()) != 0) {
    return fail(ProtocolError{Kind::InvalidInput});
  }
  return finalize_hash(input, evaluated.bytes());
}

}  // namespace zelk::opaque
