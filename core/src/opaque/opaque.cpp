/*
 * Implements the OPAQUE registration and login steps declared in opaque.hpp on top of libsodium's
 * ristretto255 and SHA-512 primitives. Registration runs client_registration_start, then
 * server_registration_response under a per-identifier OPRF key, then client_registration_finish,
 * which derives the masking key and envelope and builds the record. Login runs client_login_start
 * (KE1), server_login_start (KE2, masked credentials plus 3DH), client_login_finish (KE3), then
 * server_login_finish. Each step hands its secrets to the next only through the state struct it
 * returns. Each plain function draws fresh randomness and forwards to its *_with twin, which does
 * all the work.
 */
#include "opaque/opaque.hpp"

#include <algorithm>
#include <string_view>

#include <sodium.h>

#include "opaque/hkdf.hpp"

namespace zelk::opaque {
namespace {

using Kind = ProtocolError::Kind;
using Bytes = std::span<const std::uint8_t>;

// Seed length fed to derive_dh_key_pair for every ephemeral and envelope key pair; the server
// setup draws its seed at the same length.
constexpr std::size_t kKeyshareSeedBytes = 32;
// Length of the HKDF output that derive_key_pair turns into the per-identifier OPRF scalar.
constexpr std::size_t kOprfKeySeedBytes = 32;

// Views the characters without a terminator, so a label like "OPAQUE-DeriveKeyPair" contributes
// exactly its 20 bytes.
Bytes as_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

ProtocolError error(Kind kind) { return ProtocolError{kind}; }

// Concatenation of protocol inputs; wiped when dropped since it often holds secrets.
class Concat {
 public:
  Concat& add(Bytes bytes) {
    buffer_.append(bytes);
    return *this;
  }
  Concat& add(std::string_view text) {
    buffer_.append(text);
    return *this;
  }
  // A 2-byte big-endian length, then the bytes.
  Concat& add_prefixed(Bytes bytes) {
    // Callers keep sizes at most kMaxContextBytes (65535), so two bytes hold the length; e.g. 300
    // bytes gives 0x01 0x2C.
    const std::uint8_t be[2] = {static_cast<std::uint8_t>(bytes.size() >> 8), static_cast<std::uint8_t>(bytes.size())};
    buffer_.append(be);
    return add(bytes);
  }
  // The span points into buffer_, so it is valid only while this Concat lives. Temporaries like
  // Concat().add(x).bytes() passed as arguments last until the end of the full call, which is why
  // the pattern is used inline.
  Bytes bytes() const { return buffer_.bytes(); }

 private:
  SecretBuffer buffer_;
};

Result<SecretBuffer, ProtocolError> expand(Bytes prk, Bytes info, std::size_t length) {
  return hkdf_expand(prk, info, length);
}

// Expand-Label with the "OPAQUE-" prefix.
Result<SecretBuffer, ProtocolError> expand_label(Bytes secret, std::string_view label, Bytes context,
                                                 std::size_t length) {
  // info = length(2) || label_len(1) || "OPAQUE-" || label || context_len(1) || context.
  Concat info;
  // e.g. length 64 gives 0x00 0x40.
  const std::uint8_t length_be[2] = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  // Labels here are short constants; "SessionKey" gives 7 + 10 = 17.
  const std::uint8_t label_len = static_cast<std::uint8_t>(7 + label.size());
  // Contexts passed here are a 64-byte SHA-512 hash or empty, so one byte holds the length.
  const std::uint8_t context_len = static_cast<std::uint8_t>(context.size());
  info.add(length_be).add(Bytes(&label_len, 1)).add("OPAQUE-").add(label).add(Bytes(&context_len, 1)).add(context);
  return expand(secret, info.bytes(), length);
}

// Returns the 64-byte digest by value; used on the preamble and on preamble || server MAC.
std::array<std::uint8_t, crypto_hash_sha512_BYTES> sha512(Bytes data) {
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> out{};
  crypto_hash_sha512(out.data(), data.data(), data.size());
  return out;
}

// Only the label differs from oprf_key's derivation, keeping Diffie-Hellman keys and OPRF keys in
// separate domains.
Result<KeyPair, ProtocolError> derive_dh_key_pair(Bytes seed) {
  auto pair = derive_key_pair(seed, as_bytes("OPAQUE-DeriveDiffieHellmanKeyPair"));
  if (!pair) return fail(pair.error());
  return KeyPair{pair->pk, std::move(pair->sk)};
}

Result<SecretBuffer, ProtocolError> oprf_key(Bytes oprf_seed, Bytes credential_identifier) {
  // The seed binds the key to the identifier: info = credential_identifier || "OprfKey", 32 bytes
  // from the server's oprf_seed, so each identifier gets its own OPRF key from one secret.
  auto seed = expand(oprf_seed, Concat().add(credential_identifier).add("OprfKey").bytes(), kOprfKeySeedBytes);
  if (!seed) return fail(seed.error());
  auto pair = derive_key_pair(seed->bytes(), as_bytes("OPAQUE-DeriveKeyPair"));
  if (!pair) return fail(pair.error());
  // Only the scalar is needed to evaluate; the public half is dropped.
  return std::move(pair->sk);
}

// sk * pk, serialised; InvalidPoint when pk is invalid or the product is the identity.
Result<SecretBuffer, ProtocolError> dh(Bytes sk, Bytes pk) {
  // A wrong-length scalar is reported as Malformed before any point work.
  if (sk.size() != kPrivateKeyBytes) return fail(error(Kind::Malformed));
  if (!is_valid_element(pk)) return fail(error(Kind::InvalidPoint));
  SecretBuffer out(kElementBytes);
  // libsodium returns nonzero when the product is the identity element, which maps to
  // InvalidPoint.
  if (crypto_scalarmult_ristretto255(out.data(), sk.data(), pk.data()) != 0) return fail(error(Kind::InvalidPoint));
  return out;
}

// server_public_key || len || server_identity || len || client_identity
Result<SecretBuffer, ProtocolError> cleartext_credentials(Bytes server_pk, Bytes client_pk, const Identities& ids) {
  // An empty identity stands for that party's public key, as in Identities.
  const Bytes server_id = ids.server.empty() ? server_pk : ids.server;
  const Bytes client_id = ids.client.empty() ? client_pk : ids.client;
  // The limit keeps each length within the two bytes that add_prefixed writes.
  if (server_id.size() > kMaxContextBytes || client_id.size() > kMaxContextBytes) return fail(error(Kind::TooLong));
  Concat out;
  out.add(server_pk).add_prefixed(server_id).add_prefixed(client_id);
  return SecretBuffer(out.bytes());
}

// randomized_password = Extract("", oprf_output || Stretch(oprf_output))
Result<SecretBuffer, ProtocolError> randomized_password(Bytes password, Bytes blind, Bytes evaluated,
                                                        const Stretch& stretch) {
  auto output = finalize(password, blind, evaluated);
  if (!output) return fail(output.error());
  auto stretched = stretch(output->bytes());
  if (!stretched) return fail(stretched.error());
  // An empty salt stands for 64 zero bytes; the IKM is 64 + 64 bytes when the stretch returns 64
  // bytes.
  return hkdf_extract({}, Concat().add(output->bytes()).add(stretched->bytes()).bytes());
}

struct EnvelopeKeys {
  SecretBuffer auth_key;
  SecretBuffer export_key;
  KeyPair client;
};

// Every key derives from the randomized password with the envelope nonce as the info prefix.
// Registration and login use the same nonce, so they recover the same auth key, export key and
// client key pair.
Result<EnvelopeKeys, ProtocolError> envelope_keys(Bytes randomized, Bytes nonce) {
  auto auth_key = expand(randomized, Concat().add(nonce).add("AuthKey").bytes(), kHashBytes);
  if (!auth_key) return fail(auth_key.error());
  auto export_key = expand(randomized, Concat().add(nonce).add("ExportKey").bytes(), kExportKeyBytes);
  if (!export_key) return fail(export_key.error());
  auto seed = expand(randomized, Concat().add(nonce).add("PrivateKey").bytes(), kKeyshareSeedBytes);
  if (!seed) return fail(seed.error());
  auto client = derive_dh_key_pair(seed->bytes());
  if (!client) return fail(client.error());
  return EnvelopeKeys{std::move(*auth_key), std::move(*export_key), std::move(*client)};
}

struct Keys {
  SecretBuffer server_mac_key;
  SecretBuffer client_mac_key;
  SecretBuffer session_key;
};

// The PRK is extracted with a zero salt from ikm = dh1 || dh2 || dh3 (96 bytes). The handshake
// secret and session key are both bound to the preamble hash. The two MAC keys expand from the
// handshake secret with an empty context.
Result<Keys, ProtocolError> derive_keys(Bytes ikm, Bytes preamble_hash) {
  const SecretBuffer prk = hkdf_extract({}, ikm);
  auto handshake = expand_label(prk.bytes(), "HandshakeSecret", preamble_hash, kHashBytes);
  if (!handshake) return fail(handshake.error());
  auto session = expand_label(prk.bytes(), "SessionKey", preamble_hash, kSessionKeyBytes);
  if (!session) return fail(session.error());
  auto km2 = expand_label(handshake->bytes(), "ServerMAC", {}, kMacBytes);
  if (!km2) return fail(km2.error());
  auto km3 = expand_label(handshake->bytes(), "ClientMAC", {}, kMacBytes);
  if (!km3) return fail(km3.error());
  return Keys{std::move(*km2), std::move(*km3), std::move(*session)};
}

// "OPAQUEv1-" || len || context || len || client_identity || ke1 || len || server_identity
//   || credential_response || server_nonce || server_keyshare
Result<SecretBuffer, ProtocolError> preamble(Bytes context, Bytes client_id, Bytes ke1, Bytes server_id,
                                             Bytes credential_response, Bytes server_nonce, Bytes server_keyshare) {
  if (context.size() > kMaxContextBytes) return fail(error(Kind::TooLong));
  Concat out;
  out.add("OPAQUEv1-")
      .add_prefixed(context)
      .add_prefixed(client_id)
      .add(ke1)
      .add_prefixed(server_id)
      .add(credential_response)
      .add(server_nonce)
      .add(server_keyshare);
  return SecretBuffer(out.bytes());
}

// Sizes are compared first, since they are public. sodium_memcmp then compares the contents in
// time independent of where they differ.
bool macs_equal(Bytes a, Bytes b) { return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

Nonce random_nonce() {
  Nonce nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  return nonce;
}

// Copies exactly N bytes, so `from` must hold at least N; callers pass the 32-byte nonce span or a
// 64-byte HMAC.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, Bytes from) {
  std::copy_n(from.begin(), N, to.begin());
}

}  // namespace

// ---- stretching ----

Result<SecretBuffer, ProtocolError> identity_stretch(std::span<const std::uint8_t> oprf_output) {
  return SecretBuffer(oprf_output);
}

Result<SecretBuffer, ProtocolError> argon2id_stretch(std::span<const std::uint8_t> oprf_output) {
  // A constant all-zero salt of 16 bytes, matching the header's parameters.
  static constexpr std::array<std::uint8_t, kArgon2SaltBytes> kSalt{};
  // Guards that the salt size equals what crypto_pwhash_argon2id reads from kSalt.data().
  static_assert(kArgon2SaltBytes == crypto_pwhash_argon2id_SALTBYTES);
  SecretBuffer out(kOprfOutputBytes);
  // The memory limit is in bytes: 19456 KiB * 1024 = 19922944. libsodium returns nonzero on
  // failure, such as an allocation that cannot be met, reported as Kind::Stretch.
  if (crypto_pwhash_argon2id(out.data(), out.size(), reinterpret_cast<const char*>(oprf_output.data()),
                             oprf_output.size(), kSalt.data(), kArgon2Passes, kArgon2MemoryKib * 1024,
                             crypto_pwhash_argon2id_ALG_ARGON2ID13) != 0) {
    return fail(error(Kind::Stretch));
  }
  return out;
}

// ---- value types ----

KeyPair KeyPair::duplicate() const { return KeyPair{pk, sk.duplicate()}; }

// Draws a 64-byte OPRF seed and a long-term key pair from libsodium's random source.
ServerSetup ServerSetup::generate() {
  ServerSetup setup;
  setup.oprf_seed = SecretBuffer(kSeedBytes);
  randombytes_buf(setup.oprf_seed.data(), setup.oprf_seed.size());
  SecretBuffer seed(kKeyshareSeedBytes);
  // A derived pair cannot fail in practice: 256 zero scalars in a row would be needed.
  for (;;) {
    randombytes_buf(seed.data(), seed.size());
    if (auto pair = derive_dh_key_pair(seed.bytes())) {
      setup.keypair = std::move(*pair);
      break;
    }
  }
  // Only the public half of the dummy pair is kept; dummy_sk is wiped when it goes out of scope at
  // return.
  SecretBuffer dummy_sk(kPrivateKeyBytes);
  crypto_core_ristretto255_scalar_random(dummy_sk.data());
  crypto_scalarmult_ristretto255_base(setup.dummy_pk.data(), dummy_sk.data());
  return setup;
}

// SecretBuffer members are duplicated explicitly; the public arrays are copied by value.
ServerSetup ServerSetup::duplicate() const { return ServerSetup{oprf_seed.duplicate(), keypair.duplicate(), dummy_pk}; }

// Layout: client_s_pk at 0..32, masking_key at 32..96, envelope nonce at 96..128, hmac at
// 128..192.
std::array<std::uint8_t, kRecordBytes> RegistrationUpload::serialize() const {
  std::array<std::uint8_t, kRecordBytes> out{};
  auto at = std::copy(client_s_pk.begin(), client_s_pk.end(), out.begin());
  at = std::copy_n(masking_key.data(), std::min(masking_key.size(), kMaskingKeyBytes), at);
  // The envelope always starts at offset 96 whatever the masking key's length, so a shorter key
  // leaves zero bytes in between.
  at = out.begin() + kPublicKeyBytes + kMaskingKeyBytes;
  at = std::copy(envelope.nonce.begin(), envelope.nonce.end(), at);
  std::copy(envelope.hmac.begin(), envelope.hmac.end(), at);
  return out;
}

RegistrationUpload RegistrationUpload::duplicate() const {
  return RegistrationUpload{envelope, masking_key.duplicate(), client_s_pk};
}

// ---- registration ----

Result<ClientRegistrationStart, ProtocolError> client_registration_start(std::span<const std::uint8_t> password) {
  auto blinded = blind(password);
  if (!blinded) return fail(blinded.error());
  // The state keeps a copy of the password and the blind scalar for client_registration_finish;
  // only the blinded element goes to the server.
  return ClientRegistrationStart{{SecretBuffer(password), std::move(blinded->blind)}, blinded->blinded_element};
}

Result<ClientRegistrationStart, ProtocolError> client_registration_start_with(std::span<const std::uint8_t> password,
                                                                              std::span<const std::uint8_t> blind) {
  auto blinded = blind_with(password, blind);
  if (!blinded) return fail(blinded.error());
  return ClientRegistrationStart{{SecretBuffer(password), std::move(blinded->blind)}, blinded->blinded_element};
}

Result<RegistrationResponse, ProtocolError> server_registration_response(
    const ServerSetup& setup, std::span<const std::uint8_t> request,
    std::span<const std::uint8_t> credential_identifier) {
  // The request must be exactly one 32-byte element.
  if (request.size() != kRegistrationRequestBytes) return fail(error(Kind::Malformed));
  auto key = oprf_key(setup.oprf_seed.bytes(), credential_identifier);
  if (!key) return fail(key.error());
  auto evaluated = blind_evaluate(key->bytes(), request);
  if (!evaluated) return fail(evaluated.error());
  RegistrationResponse response{};
  // response = evaluated element (0..32) || server public key (32..64).
  std::copy(evaluated->begin(), evaluated->end(), response.begin());
  std::copy(setup.keypair.pk.begin(), setup.keypair.pk.end(), response.begin() + kElementBytes);
  return response;
}

Result<ClientRegistrationFinish, ProtocolError> client_registration_finish(ClientRegistrationState state,
                                                                           std::span<const std::uint8_t> response,
                                                                           const Identities& identities,
                                                                           const Stretch& stretch) {
  const Nonce nonce = random_nonce();
  return client_registration_finish_with(std::move(state), response, identities, stretch, nonce);
}

Result<ClientRegistrationFinish, ProtocolError> client_registration_finish_with(
    ClientRegistrationState state, std::span<const std::uint8_t> response, const Identities& identities,
    const Stretch& stretch, std::span<const std::uint8_t, kNonceBytes> envelope_nonce) {
  const ClientRegistrationState owned = std::move(state);  // wiped on every return
  // The response must be exactly 64 bytes: evaluated element then server public key.
  if (response.size() != kRegistrationResponseBytes) return fail(error(Kind::Malformed));
  const Bytes evaluated = response.first(kElementBytes);
  const Bytes server_pk = response.subspan(kElementBytes, kPublicKeyBytes);
  // The server key is checked here because it is baked into the envelope tag and later used in DH.
  if (!is_valid_element(server_pk)) return fail(error(Kind::InvalidPoint));

  auto randomized = randomized_password(owned.password.bytes(), owned.blind.bytes(), evaluated, stretch);
  if (!randomized) return fail(randomized.error());
  // The 64-byte masking key goes into the record; the server later uses it to pad the credential
  // response, and client_login_finish re-derives it from the same password.
  auto masking_key = expand(randomized->bytes(), as_bytes("MaskingKey"), kMaskingKeyBytes);
  if (!masking_key) return fail(masking_key.error());
  auto keys = envelope_keys(randomized->bytes(), envelope_nonce);
  if (!keys) return fail(keys.error());
  auto cleartext = cleartext_credentials(server_pk, keys->client.pk, identities);
  if (!cleartext) return fail(cleartext.error());

  ClientRegistrationFinish out;
  // tag = HMAC(auth_key, nonce || cleartext credentials); client_login_finish recomputes it to
  // detect a wrong password.
  const SecretBuffer tag = hmac_sha512(keys->auth_key.bytes(), Concat().add(envelope_nonce).add(cleartext->bytes()).bytes());
  out.record.envelope.mode = EnvelopeMode::Internal;
  copy_into(out.record.envelope.nonce, envelope_nonce);
  copy_into(out.record.envelope.hmac, tag.bytes());
  out.record.masking_key = std::move(*masking_key);
  out.record.client_s_pk = keys->client.pk;
  out.export_key = std::move(keys->export_key);
  return out;
}

// ---- login, client ----

Result<ClientLoginStart, ProtocolError> client_login_start(std::span<const std::uint8_t> password) {
  SecretBuffer blind_scalar(kScalarBytes);
  // Rejects a zero blind scalar, which would erase the password from the blinded element.
  do {
    crypto_core_ristretto255_scalar_random(blind_scalar.data());
  } while (sodium_is_zero(blind_scalar.data(), blind_scalar.size()));
  const Nonce nonce = random_nonce();
  SecretBuffer seed(kKeyshareSeedBytes);
  randombytes_buf(seed.data(), seed.size());
  // The spans point at locals that stay alive until client_login_start_with returns.
  return client_login_start_with(password, {blind_scalar.bytes(), nonce, seed.bytes()});
}

Result<ClientLoginStart, ProtocolError> client_login_start_with(std::span<const std::uint8_t> password,
                                                                const ClientLoginRandom& random) {
  // Only the nonce length is checked here.
  if (random.nonce.size() != kNonceBytes) return fail(error(Kind::Malformed));
  auto blinded = blind_with(password, random.blind);
  if (!blinded) return fail(blinded.error());
  auto keyshare = derive_dh_key_pair(random.keyshare_seed);
  if (!keyshare) return fail(keyshare.error());
  ClientLoginStart out;
  // ke1 = blinded element (0..32) || client nonce (32..64) || client key share (64..96).
  auto at = std::copy(blinded->blinded_element.begin(), blinded->blinded_element.end(), out.ke1.begin());
  at = std::copy(random.nonce.begin(), random.nonce.end(), at);
  std::copy(keyshare->pk.begin(), keyshare->pk.end(), at);
  // The state keeps its own copy of ke1, because client_login_finish needs it for the preamble.
  out.state = ClientLoginState{SecretBuffer(password), std::move(blinded->blind), std::move(keyshare->sk), out.ke1};
  return out;
}

Result<ClientLoginFinish, ProtocolError> client_login_finish(ClientLoginState state, std::span<const std::uint8_t> ke2,
                                                             std::span<const std::uint8_t> context,
                                                             const Identities& identities, const Stretch& stretch) {
  const ClientLoginState owned = std::move(state);  // wiped on every return
  // Only the first 320 bytes are used after this check.
  if (ke2.size() < kKe2Bytes) return fail(error(Kind::Malformed));
  if (context.size() > kMaxContextBytes) return fail(error(Kind::TooLong));
  ke2 = ke2.first(kKe2Bytes);
  // Layout: evaluated 0..32, masking nonce 32..64, masked server_pk || envelope 64..192 (128
  // bytes), server nonce 192..224, server key share 224..256, server MAC 256..320.
  constexpr std::size_t kMaskedBytes = kPublicKeyBytes + kEnvelopeBytes;
  constexpr std::size_t kCredentialResponseBytes = kElementBytes + kNonceBytes + kMaskedBytes;
  const Bytes evaluated = ke2.first(kElementBytes);
  const Bytes masking_nonce = ke2.subspan(kElementBytes, kNonceBytes);
  const Bytes masked = ke2.subspan(kElementBytes + kNonceBytes, kMaskedBytes);
  // The credential response is the first 192 bytes, exactly what the server put into its preamble.
  const Bytes credential_response = ke2.first(kCredentialResponseBytes);
  const Bytes server_nonce = ke2.subspan(kCredentialResponseBytes, kNonceBytes);
  const Bytes server_keyshare = ke2.subspan(kCredentialResponseBytes + kNonceBytes, kPublicKeyBytes);
  const Bytes server_mac = ke2.subspan(kCredentialResponseBytes + kNonceBytes + kPublicKeyBytes, kMacBytes);
  if (!is_valid_element(server_keyshare)) return fail(error(Kind::InvalidPoint));

  auto randomized = randomized_password(owned.password.bytes(), owned.blind.bytes(), evaluated, stretch);
  if (!randomized) return fail(randomized.error());
  auto masking_key = expand(randomized->bytes(), as_bytes("MaskingKey"), kMaskingKeyBytes);
  if (!masking_key) return fail(masking_key.error());
  // Same pad as the server's: HKDF-Expand of the masking key over masking_nonce ||
  // "CredentialResponsePad", 128 bytes.
  auto pad = expand(masking_key->bytes(), Concat().add(masking_nonce).add("CredentialResponsePad").bytes(), kMaskedBytes);
  if (!pad) return fail(pad.error());
  SecretBuffer unmasked(kMaskedBytes);
  // XOR undoes the server's masking only when the masking key, and therefore the password,
  // matches.
  for (std::size_t i = 0; i < kMaskedBytes; ++i) unmasked.data()[i] = pad->data()[i] ^ masked[i];
  const Bytes server_pk = unmasked.bytes().first(kPublicKeyBytes);
  const Bytes envelope_nonce = unmasked.bytes().subspan(kPublicKeyBytes, kNonceBytes);
  const Bytes envelope_tag = unmasked.bytes().subspan(kPublicKeyBytes + kNonceBytes, kMacBytes);
  // A wrong password unmasks garbage; it must fail as a rejected login, not as a bad point.
  if (!is_valid_element(server_pk)) return fail(error(Kind::EnvelopeRecovery));

  // The recovered envelope nonce regenerates the registration-time keys and client key pair.
  auto keys = envelope_keys(randomized->bytes(), envelope_nonce);
  if (!keys) return fail(keys.error());
  auto cleartext = cleartext_credentials(server_pk, keys->client.pk, identities);
  if (!cleartext) return fail(cleartext.error());
  const SecretBuffer expected_tag =
      hmac_sha512(keys->auth_key.bytes(), Concat().add(envelope_nonce).add(cleartext->bytes()).bytes());
  // A tag mismatch means the password or the record differs from registration.
  if (!macs_equal(expected_tag.bytes(), envelope_tag)) return fail(error(Kind::EnvelopeRecovery));

  // 3DH: dh1 is ephemeral with ephemeral, dh2 is client ephemeral with server static, dh3 is
  // client static with server ephemeral. server_login_start_with computes the same three in the
  // same order so the concatenations match.
  auto dh1 = dh(owned.client_secret.bytes(), server_keyshare);
  if (!dh1) return fail(dh1.error());
  auto dh2 = dh(owned.client_secret.bytes(), server_pk);
  if (!dh2) return fail(dh2.error());
  auto dh3 = dh(keys->client.sk.bytes(), server_keyshare);
  if (!dh3) return fail(dh3.error());

  const Bytes client_id = identities.client.empty() ? Bytes(keys->client.pk) : identities.client;
  const Bytes server_id = identities.server.empty() ? server_pk : identities.server;
  auto pre = preamble(context, client_id, owned.ke1, server_id, credential_response, server_nonce, server_keyshare);
  if (!pre) return fail(pre.error());
  // The preamble is hashed twice here, once for key derivation and once for the server MAC; both
  // use the same 64-byte value.
  auto derived = derive_keys(Concat().add(dh1->bytes()).add(dh2->bytes()).add(dh3->bytes()).bytes(),
                             sha512(pre->bytes()));
  if (!derived) return fail(derived.error());
  // The server MAC covers SHA-512(preamble) under server_mac_key; checking it before building KE3
  // means no client MAC is released to an unauthenticated server.
  const SecretBuffer expected_server_mac = hmac_sha512(derived->server_mac_key.bytes(), sha512(pre->bytes()));
  if (!macs_equal(expected_server_mac.bytes(), server_mac)) return fail(error(Kind::ServerAuthentication));
  // The client MAC covers SHA-512(preamble || server MAC), binding KE3 to the KE2 just verified.
  const SecretBuffer client_mac = hmac_sha512(
      derived->client_mac_key.bytes(), sha512(Concat().add(pre->bytes()).add(expected_server_mac.bytes()).bytes()));

  ClientLoginFinish out;
  copy_into(out.ke3, client_mac.bytes());
  out.session_key = std::move(derived->session_key);
  out.export_key = std::move(keys->export_key);
  return out;
}

// ---- login, server ----

Result<ServerLoginStart, ProtocolError> server_login_start(const ServerSetup& setup, const RegistrationUpload& record,
                                                           std::span<const std::uint8_t> ke1,
                                                           std::span<const std::uint8_t> credential_identifier,
                                                           std::span<const std::uint8_t> context,
                                                           const Identities& identities) {
  // Two distinct nonces: one masks the credential response and the other goes into the preamble.
  const Nonce masking_nonce = random_nonce();
  const Nonce nonce = random_nonce();
  SecretBuffer seed(kKeyshareSeedBytes);
  randombytes_buf(seed.data(), seed.size());
  return server_login_start_with(setup, record, ke1, credential_identifier, context, identities,
                                 {masking_nonce, nonce, seed.bytes()});
}

Result<ServerLoginStart, ProtocolError> server_login_start_with(
    const ServerSetup& setup, const RegistrationUpload& record, std::span<const std::uint8_t> ke1,
    std::span<const std::uint8_t> credential_identifier, std::span<const std::uint8_t> context,
    const Identities& identities, const ServerLoginRandom& random) {
  // Shorter KE1 is Malformed; only the first 96 bytes are read.
  if (ke1.size() < kKe1Bytes) return fail(error(Kind::Malformed));
  if (context.size() > kMaxContextBytes) return fail(error(Kind::TooLong));
  // The spans are copied byte by byte into KE2 below, so their lengths must match the 32-byte
  // slots.
  if (random.masking_nonce.size() != kNonceBytes || random.nonce.size() != kNonceBytes) {
    return fail(error(Kind::Malformed));
  }
  // A setup or record of the wrong shape would make the steps below read past their buffers.
  if (record.masking_key.size() != kMaskingKeyBytes || setup.keypair.sk.size() != kPrivateKeyBytes) {
    return fail(error(Kind::Malformed));
  }
  ke1 = ke1.first(kKe1Bytes);
  const Bytes blinded = ke1.first(kElementBytes);
  // The client key share sits at 64..96; the client nonce at 32..64 enters the preamble only
  // through ke1.
  const Bytes client_keyshare = ke1.subspan(kElementBytes + kNonceBytes, kPublicKeyBytes);
  if (!is_valid_element(blinded) || !is_valid_element(client_keyshare)) return fail(error(Kind::InvalidPoint));

  // Credential response: evaluated || masking_nonce || pad ^ (server_pk || envelope).
  auto key = oprf_key(setup.oprf_seed.bytes(), credential_identifier);
  if (!key) return fail(key.error());
  auto evaluated = blind_evaluate(key->bytes(), blinded);
  if (!evaluated) return fail(evaluated.error());
  constexpr std::size_t kMaskedBytes = kPublicKeyBytes + kEnvelopeBytes;
  auto pad = expand(record.masking_key.bytes(),
                    Concat().add(random.masking_nonce).add("CredentialResponsePad").bytes(), kMaskedBytes);
  if (!pad) return fail(pad.error());
  Concat plain;
  // plain = server_pk (32) || envelope nonce (32) || envelope hmac (64) = 128 bytes, matching
  // kMaskedBytes and the pad.
  plain.add(setup.keypair.pk).add(record.envelope.nonce).add(record.envelope.hmac);

  ServerLoginStart out;
  auto at = std::copy(evaluated->begin(), evaluated->end(), out.ke2.begin());
  at = std::copy(random.masking_nonce.begin(), random.masking_nonce.end(), at);
  for (std::size_t i = 0; i < kMaskedBytes; ++i) *at++ = pad->data()[i] ^ plain.bytes()[i];
  // 32 + 32 + 128 = 192 bytes so far, the credential response.
  const std::size_t credential_response_bytes = static_cast<std::size_t>(at - out.ke2.begin());

  auto keyshare = derive_dh_key_pair(random.keyshare_seed);
  if (!keyshare) return fail(keyshare.error());
  // KE2 continues with the server nonce at 192..224 and the key share at 224..256.
  at = std::copy(random.nonce.begin(), random.nonce.end(), at);
  at = std::copy(keyshare->pk.begin(), keyshare->pk.end(), at);

  // Mirrors the client's order: ephemeral-ephemeral, server static with client ephemeral, server
  // ephemeral with client static.
  auto dh1 = dh(keyshare->sk.bytes(), client_keyshare);
  if (!dh1) return fail(dh1.error());
  auto dh2 = dh(setup.keypair.sk.bytes(), client_keyshare);
  if (!dh2) return fail(dh2.error());
  auto dh3 = dh(keyshare->sk.bytes(), record.client_s_pk);
  if (!dh3) return fail(dh3.error());

  const Bytes client_id = identities.client.empty() ? Bytes(record.client_s_pk) : identities.client;
  const Bytes server_id = identities.server.empty() ? Bytes(setup.keypair.pk) : identities.server;
  // Checked here because the server builds no cleartext credentials, which is where the client
  // enforces the same limit.
  if (client_id.size() > kMaxContextBytes || server_id.size() > kMaxContextBytes) return fail(error(Kind::TooLong));
  auto pre = preamble(context, client_id, ke1, server_id, Bytes(out.ke2).first(credential_response_bytes),
                      random.nonce, keyshare->pk);
  if (!pre) return fail(pre.error());
  // Hashed once and reused for key derivation and the server MAC.
  const auto pre_hash = sha512(pre->bytes());
  auto derived =
      derive_keys(Concat().add(dh1->bytes()).add(dh2->bytes()).add(dh3->bytes()).bytes(), pre_hash);
  if (!derived) return fail(derived.error());
  const SecretBuffer server_mac = hmac_sha512(derived->server_mac_key.bytes(), pre_hash);
  // The 64-byte server MAC fills 256..320, completing KE2.
  std::copy_n(server_mac.data(), kMacBytes, at);
  // The client MAC is computed now so server_login_finish only compares; the session key waits in
  // the state until that check passes.
  out.state.expected_client_mac = hmac_sha512(derived->client_mac_key.bytes(),
                                              sha512(Concat().add(pre->bytes()).add(server_mac.bytes()).bytes()));
  out.state.session_key = std::move(derived->session_key);
  return out;
}

Result<SecretBuffer, ProtocolError> server_login_finish(ServerLoginState state, std::span<const std::uint8_t> ke3) {
  // Not const, because the session key is moved out on success.
  ServerLoginState owned = std::move(state);  // wiped on every return
  if (ke3.size() < kKe3Bytes) return fail(error(Kind::Malformed));
  // Only the first 64 bytes of KE3 are compared.
  if (!macs_equal(owned.expected_client_mac.bytes(), ke3.first(kKe3Bytes))) {
    return fail(error(Kind::ClientAuthentication));
  }
  return std::move(owned.session_key);
}

}  // namespace zelk::opaque
