// OPAQUE (RFC 9807) with the ristretto255-SHA512 OPRF, 3DH over ristretto255,
// HKDF/HMAC-SHA-512 and a pluggable key-stretching function: registration and
// login, client and server roles. Every call is a pure computation on its
// arguments (plus the system's random source); the states between steps are
// owned by whoever runs the exchange and are wiped when dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "opaque/oprf.hpp"
#include "opaque/protocol_error.hpp"

namespace zelk::opaque {

inline constexpr std::size_t kNonceBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kPrivateKeyBytes = 32;
inline constexpr std::size_t kMacBytes = 64;
inline constexpr std::size_t kSeedBytes = 64;  // oprf_seed
inline constexpr std::size_t kMaskingKeyBytes = 64;
inline constexpr std::size_t kEnvelopeBytes = kNonceBytes + kMacBytes;                            // 96
inline constexpr std::size_t kRegistrationRequestBytes = kElementBytes;                           // 32
inline constexpr std::size_t kRegistrationResponseBytes = kElementBytes + kPublicKeyBytes;        // 64
inline constexpr std::size_t kRecordBytes = kPublicKeyBytes + kMaskingKeyBytes + kEnvelopeBytes;  // 192
inline constexpr std::size_t kKe1Bytes = kElementBytes + kNonceBytes + kPublicKeyBytes;           // 96
inline constexpr std::size_t kKe2Bytes =
    kElementBytes + kNonceBytes + kPublicKeyBytes + kEnvelopeBytes + kNonceBytes + kPublicKeyBytes + kMacBytes;  // 320
inline constexpr std::size_t kKe3Bytes = kMacBytes;  // 64
inline constexpr std::size_t kSessionKeyBytes = 64;
inline constexpr std::size_t kExportKeyBytes = 64;
inline constexpr std::size_t kMaxContextBytes = 65535;

// The credential identifier of the unattended password, in registration and login.
inline constexpr std::string_view kCredentialIdentifier = "zelk-remote unattended v1";

// Argon2id parameters of the product's key stretching: version 0x13, 19456 KiB,
// 2 passes, parallelism 1, 64-byte output, 16 zero bytes of salt.
inline constexpr std::size_t kArgon2MemoryKib = 19456;
inline constexpr unsigned long long kArgon2Passes = 2;
inline constexpr std::size_t kArgon2SaltBytes = 16;

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
using Nonce = std::array<std::uint8_t, kNonceBytes>;
using Mac = std::array<std::uint8_t, kMacBytes>;
using RegistrationRequest = std::array<std::uint8_t, kRegistrationRequestBytes>;
using RegistrationResponse = std::array<std::uint8_t, kRegistrationResponseBytes>;
using Ke1 = std::array<std::uint8_t, kKe1Bytes>;
using Ke2 = std::array<std::uint8_t, kKe2Bytes>;
using Ke3 = std::array<std::uint8_t, kKe3Bytes>;

// The key-stretching function applied to the 64-byte OPRF output; returns 64 bytes.
using Stretch = std::function<Result<SecretBuffer, ProtocolError>(std::span<const std::uint8_t> oprf_output)>;

// Stretch(x) = x, the function of the published test vectors.
Result<SecretBuffer, ProtocolError> identity_stretch(std::span<const std::uint8_t> oprf_output);
// Argon2id with the parameters above. Blocks for the whole hashing (tens of
// milliseconds, 19 MiB): run it on the blocking pool, never on the engine's task.
Result<SecretBuffer, ProtocolError> argon2id_stretch(std::span<const std::uint8_t> oprf_output);

// A ristretto255 key pair. Value type.
struct KeyPair {
  PublicKey pk{};
  SecretBuffer sk;  // 32 bytes, little-endian scalar

  KeyPair duplicate() const;
  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

// The server's long-term state. Value type.
struct ServerSetup {
  SecretBuffer oprf_seed;  // kSeedBytes
  KeyPair keypair;
  PublicKey dummy_pk{};  // kept with the setup; unused while every login has a record

  // A fresh setup from the system's random source.
  static ServerSetup generate();
  ServerSetup duplicate() const;
  friend bool operator==(const ServerSetup&, const ServerSetup&) = default;
};

enum class EnvelopeMode { Internal, Zero };

struct Envelope {
  EnvelopeMode mode = EnvelopeMode::Internal;  // Zero: the all-zero envelope of a fake record
  Nonce nonce{};
  Mac hmac{};  // the auth tag

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The client's registration record, kept by the server. Value type.
struct RegistrationUpload {
  Envelope envelope;
  SecretBuffer masking_key;  // kMaskingKeyBytes
  PublicKey client_s_pk{};

  // The wire form: client_s_pk, masking_key, envelope nonce, envelope hmac.
  std::array<std::uint8_t, kRecordBytes> serialize() const;
  RegistrationUpload duplicate() const;
  friend bool operator==(const RegistrationUpload&, const RegistrationUpload&) = default;
};

// Optional identities; an empty one stands for the party's public key.
struct Identities {
  std::span<const std::uint8_t> client;
  std::span<const std::uint8_t> server;
};

// ---- registration ----

// Client state between the request and the finalisation. Owned by the caller
// that runs the registration; wiped when dropped.
struct ClientRegistrationState {
  SecretBuffer password;
  SecretBuffer blind;
};

struct ClientRegistrationStart {
  ClientRegistrationState state;
  RegistrationRequest request{};
};

// CreateRegistrationRequest with a fresh blind.
Result<ClientRegistrationStart, ProtocolError> client_registration_start(std::span<const std::uint8_t> password);
// The same with a given blind scalar (published vectors).
Result<ClientRegistrationStart, ProtocolError> client_registration_start_with(std::span<const std::uint8_t> password,
                                                                              std::span<const std::uint8_t> blind);

// CreateRegistrationResponse: the evaluated request and the server's public key.
// Malformed for a request that is not 32 bytes, InvalidPoint for a bad element.
Result<RegistrationResponse, ProtocolError> server_registration_response(
    const ServerSetup& setup, std::span<const std::uint8_t> request,
    std::span<const std::uint8_t> credential_identifier);

struct ClientRegistrationFinish {
  RegistrationUpload record;
  SecretBuffer export_key;  // kExportKeyBytes
};

// FinalizeRegistrationRequest with a fresh envelope nonce. Consumes the state.
Result<ClientRegistrationFinish, ProtocolError> client_registration_finish(ClientRegistrationState state,
                                                                           std::span<const std::uint8_t> response,
                                                                           const Identities& identities,
                                                                           const Stretch& stretch);
// The same with a given envelope nonce (published vectors).
Result<ClientRegistrationFinish, ProtocolError> client_registration_finish_with(
    ClientRegistrationState state, std::span<const std::uint8_t> response, const Identities& identities,
    const Stretch& stretch, std::span<const std::uint8_t, kNonceBytes> envelope_nonce);

// ---- login ----

// Client state between KE1 and KE3. Owned by the caller that runs the login;
// wiped when dropped.
struct ClientLoginState {
  SecretBuffer password;
  SecretBuffer blind;
  SecretBuffer client_secret;  // ephemeral private key
  Ke1 ke1{};
};

struct ClientLoginStart {
  ClientLoginState state;
  Ke1 ke1{};
};

// The random values of GenerateKE1 (published vectors).
struct ClientLoginRandom {
  std::span<const std::uint8_t> blind;          // 32
  std::span<const std::uint8_t> nonce;          // 32
  std::span<const std::uint8_t> keyshare_seed;  // 32
};

// GenerateKE1 with fresh randomness.
Result<ClientLoginStart, ProtocolError> client_login_start(std::span<const std::uint8_t> password);
Result<ClientLoginStart, ProtocolError> client_login_start_with(std::span<const std::uint8_t> password,
                                                                const ClientLoginRandom& random);

struct ClientLoginFinish {
  Ke3 ke3{};
  SecretBuffer session_key;  // kSessionKeyBytes
  SecretBuffer export_key;   // kExportKeyBytes
};

// GenerateKE3: recovers the envelope and authenticates the server. Consumes the
// state. Malformed for a KE2 shorter than 320 bytes (bytes after 320 are not
// examined), TooLong for a context over kMaxContextBytes, EnvelopeRecovery for
// a wrong password, ServerAuthentication for a bad server MAC.
Result<ClientLoginFinish, ProtocolError> client_login_finish(ClientLoginState state, std::span<const std::uint8_t> ke2,
                                                             std::span<const std::uint8_t> context,
                                                             const Identities& identities, const Stretch& stretch);

// Server state between KE2 and KE3. Owned by the caller that runs the login;
// wiped when dropped.
struct ServerLoginState {
  SecretBuffer expected_client_mac;  // kMacBytes
  SecretBuffer session_key;          // kSessionKeyBytes
};

struct ServerLoginStart {
  ServerLoginState state;
  Ke2 ke2{};
};

// The random values of GenerateKE2 (published vectors).
struct ServerLoginRandom {
  std::span<const std::uint8_t> masking_nonce;  // 32
  std::span<const std::uint8_t> nonce;          // 32
  std::span<const std::uint8_t> keyshare_seed;  // 32
};

// GenerateKE2 on a record (a fake record with a Zero envelope answers like a
// real one). Malformed for a KE1 shorter than 96 bytes (bytes after 96 are not
// examined), InvalidPoint for a blinded element or key share that is invalid or
// the identity, TooLong for a context over kMaxContextBytes.
Result<ServerLoginStart, ProtocolError> server_login_start(const ServerSetup& setup, const RegistrationUpload& record,
                                                           std::span<const std::uint8_t> ke1,
                                                           std::span<const std::uint8_t> credential_identifier,
                                                           std::span<const std::uint8_t> context,
                                                           const Identities& identities);
Result<ServerLoginStart, ProtocolError> server_login_start_with(
    const ServerSetup& setup, const RegistrationUpload& record, std::span<const std::uint8_t> ke1,
    std::span<const std::uint8_t> credential_identifier, std::span<const std::uint8_t> context,
    const Identities& identities, const ServerLoginRandom& random);

// ServerFinish: the session key when the client's MAC matches (constant-time).
// Consumes the state. Malformed for a KE3 shorter than 64 bytes (bytes after 64
// are not examined), ClientAuthentication for a wrong MAC.
Result<SecretBuffer, ProtocolError> server_login_finish(ServerLoginState state, std::span<const std::uint8_t> ke3);

}  // namespace zelk::opaque
