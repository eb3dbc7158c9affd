#include "identity/trust.hpp"

#include <sodium.h>

#include <utility>

#include "base/sodium.hpp"
#include "identity/bip39_words.hpp"
#include "system/utf.hpp"

namespace zelk::identity {
namespace {

constexpr std::string_view kFingerprintLine = "a=fingerprint:";
constexpr std::string_view kSha256Token = "sha-256";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

char to_upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_upper_ascii(a[i]) != to_upper_ascii(b[i])) return false;
  }
  return true;
}

std::string attestation_message(std::string_view fingerprint) {
  std::string message(kAttestationLabel);
  message += normalize_fingerprint(fingerprint);
  return message;
}

// The line without white space at its end; white space at its start stays, so
// an indented "a=fingerprint:" is not a fingerprint line.
std::string_view trim_end(std::string_view line) {
  const std::string_view trimmed = system::utf::trim_white_space(line);
  if (trimmed.empty()) return line.substr(0, 0);
  return line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
}

}  // namespace

std::string normalize_fingerprint(std::string_view text) {
  // Bytes of multi-byte UTF-8 sequences are all >= 0x80, so a byte walk drops
  // non-ASCII characters exactly as a walk over code points would.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (is_hex_digit(c)) out.push_back(to_upper_ascii(c));
  }
  return out;
}

Signature sign_fingerprint(const DeviceKey& key, std::string_view fingerprint) {
  const std::string message = attestation_message(fingerprint);
  return key.sign({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
}

bool verify_fingerprint(std::span<const std::uint8_t> public_key, std::string_view fingerprint,
                        std::span<const std::uint8_t> signature) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES) return false;
  if (signature.size() != crypto_sign_BYTES) return false;
  ensure_sodium();
  // libsodium's verification is the strict one: it refuses a non-canonical S,
  // small-order or non-canonical A, small-order R, and compares the encoding
  // of [S]B - [k]A with R byte for byte.
  const std::string message = attestation_message(fingerprint);
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), public_key.data()) == 0;
}

VerificationWords verification_words(std::string_view a, std::string_view b) {
  std::string first = normalize_fingerprint(a);
  std::string second = normalize_fingerprint(b);
  // Bytewise, a proper prefix first: exactly std::string's ordering.
  if (second < first) std::swap(first, second);

  ensure_sodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  const auto update = [&state](std::string_view bytes) {
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size());
  };
  update(kWordsLabel);
  update(first);
  update("\n");
  update(second);
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());

  // The first 44 bits, most significant first, as four 11-bit indexes.
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 6; ++i) bits = (bits << 8) | digest[i];
  bits >>= 4;  // 48 bits read, 44 used
  VerificationWords words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::size_t shift = 11 * (words.size() - 1 - i);
    words[i] = kBip39English[(bits >> shift) & 0x7FF];
  }
  return words;
}

std::string login_binding(std::string_view first, std::string_view second) {
  std::string out(kLoginBindingLabel);
  out += '|';
  out += normalize_fingerprint(first);
  out += '|';
  out += normalize_fingerprint(second);
  return out;
}

std::string pick_sha256_fingerprint(std::span<const CertificateFingerprint> fingerprints) {
  for (const auto& entry : fingerprints) {
    if (entry.algorithm == kSha256Token) return entry.value;
  }
  return {};
}

bool sdp_fingerprints_match(std::string_view sdp, std::string_view expected) {
  const std::string expected_normalized = normalize_fingerprint(expected);
  bool found = false;
  std::size_t start = 0;
  while (start <= sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    const std::string_view line = trim_end(sdp.substr(start, end - start));
    if (line.starts_with(kFingerprintLine)) {
      if (!fingerprint_line_matches(expected_normalized, line.substr(kFingerprintLine.size()))) {
        return false;
      }
      found = true;
    }
    start = end + 1;
  }
  return found;
}

bool fingerprint_line_matches(std::string_view expected_normalized, std::string_view value) {
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos) return false;
  if (!equals_ignoring_ascii_case(value.substr(0, space), kSha256Token)) return false;
  return normalize_fingerprint(value.substr(space + 1)) == expected_normalized;
}

}  // namespace zelk::identity
