// Binding the session's DTLS certificates to the device keys: the signed
// fingerprint (attestation), the four verification words both people compare,
// the unattended-login binding text and the checks of a peer's SDP.
//
// Everything here is a pure computation, safe from any thread. Fingerprints
// are only ever signed, hashed, bound and compared in normalised form, so the
// case of the digits and the separators never matter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "identity/key.hpp"

namespace zelk::identity {

inline constexpr std::string_view kAttestationLabel = "zelk-remote dtls fingerprint v1";
inline constexpr std::string_view kWordsLabel = "zelk-remote sas v1";
inline constexpr std::string_view kLoginBindingLabel = "zelk-remote unattended login v1";

using VerificationWords = std::array<std::string_view, 4>;  // into kBip39English

// One entry of a certificate's fingerprint list as the WebRTC stack reports it.
struct CertificateFingerprint {
  std::string algorithm;  // "sha-256", "sha-1", ...
  std::string value;      // "AB:CD:..."
};

// Only the hexadecimal digits of `text`, with a-f turned into A-F.
std::string normalize_fingerprint(std::string_view text);

// The device key's deterministic Ed25519 signature of the attestation
// message: the label directly followed by the normalised fingerprint.
Signature sign_fingerprint(const DeviceKey& key, std::string_view fingerprint);

// Strict Ed25519 verification of a peer's attestation: non-canonical S,
// small-order or malformed keys and R, and wrong lengths are all just false.
bool verify_fingerprint(std::span<const std::uint8_t> public_key, std::string_view fingerprint,
                        std::span<const std::uint8_t> signature);

// The four words for a pair of fingerprints, the same in either order.
VerificationWords verification_words(std::string_view a, std::string_view b);

// "zelk-remote unattended login v1|<first>|<second>", both normalised; the
// order matters (viewer first, host second).
std::string login_binding(std::string_view first, std::string_view second);

// The value of the first entry whose algorithm is exactly "sha-256", or an
// empty text when there is none.
std::string pick_sha256_fingerprint(std::span<const CertificateFingerprint> fingerprints);

// Whether the SDP has at least one "a=fingerprint:" line and every one of them
// carries the expected SHA-256 fingerprint.
bool sdp_fingerprints_match(std::string_view sdp, std::string_view expected);

// One "a=fingerprint:" line's value ("sha-256 AB:CD:...") against the expected
// fingerprint, already normalised.
bool fingerprint_line_matches(std::string_view expected_normalized, std::string_view value);

}  // namespace zelk::identity
