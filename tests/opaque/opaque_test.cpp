/*
 * Tests the OPAQUE password protocol against published vectors and through local round trips.
 * Registration runs client_registration_start, then server_registration_response, then
 * client_registration_finish, which yields the stored record and an export key. Login runs
 * client_login_start (KE1), then server_login_start (KE2 and server state), then
 * client_login_finish (KE3, session and export keys), then server_login_finish (the server's
 * session key). Each state is moved into the next step, and the _with variants take fixed
 * randomness so the output can equal the vectors. Registration and login must use the same stretch
 * function and context. Failures carry a ProtocolError kind, and is_invalid_login separates a
 * wrong login from a malformed message.
 */
#include "opaque/opaque.hpp"

#include <string>

#include <gtest/gtest.h>

#include "opaque/hkdf.hpp"
#include "opaque/vectors.hpp"

namespace zelk::opaque {
namespace {

using test::Bytes;
using test::hex_of;
using test::to_bytes;
using Kind = ProtocolError::Kind;

// A view over the text's bytes without a copy, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A size mismatch is reported but the test carries on, with the data truncated or zero-padded to
// N.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(const Bytes& bytes) {
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

ServerSetup setup_of(const nlohmann::json& in) {
  ServerSetup setup;
  setup.oprf_seed = SecretBuffer(hex_of(in, "oprf_seed"));
  setup.keypair.pk = array_of<kPublicKeyBytes>(hex_of(in, "server_public_key"));
  setup.keypair.sk = SecretBuffer(hex_of(in, "server_private_key"));
  return setup;
}

Bytes optional_hex(const nlohmann::json& in, const char* member) {
  // An absent member gives empty bytes instead of making at() throw.
  return in.contains(member) ? hex_of(in, member) : Bytes{};
}

class OpaqueRfcVector : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // The file holds three vectors: parameters 0 and 1 are real registrations, and index 2 is the
    // fake one tested separately.
    const auto doc = test::load_vectors("opaque-ristretto255-sha512.json");
    ASSERT_EQ(doc.at("vectors").size(), 3u);
    v_ = doc.at("vectors").at(GetParam());
    ASSERT_EQ(v_.at("config").at("Fake"), "False");
    client_id_ = optional_hex(v_.at("inputs"), "client_identity");
    server_id_ = optional_hex(v_.at("inputs"), "server_identity");
  }
  Bytes in(const char* m) const { return hex_of(v_.at("inputs"), m); }
  Bytes mid(const char* m) const { return hex_of(v_.at("intermediates"), m); }
  Bytes out(const char* m) const { return hex_of(v_.at("outputs"), m); }
  Bytes context() const { return hex_of(v_.at("config"), "Context"); }
  Identities ids() const { return {client_id_, server_id_}; }

  nlohmann::json v_;
  Bytes client_id_, server_id_;
};

TEST_P(OpaqueRfcVector, RegistrationGivesEveryPublishedValue) {
  const ServerSetup setup = setup_of(v_.at("inputs"));
  // The fixed blind makes the registration request deterministic.
  auto start = client_registration_start_with(in("password"), in("blind_registration"));
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(to_bytes(start->request), out("registration_request"));

  auto response = server_registration_response(setup, start->request, in("credential_identifier"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(to_bytes(*response), out("registration_response"));

  const auto nonce = array_of<kNonceBytes>(in("envelope_nonce"));
  // identity_stretch and the fixed nonce are needed for the record and keys to match the vectors.
  auto finish = client_registration_finish_with(std::move(start->state), *response, ids(), identity_stretch, nonce);
  ASSERT_TRUE(finish.has_value());
  EXPECT_EQ(to_bytes(finish->record.serialize()), out("registration_upload"));
  EXPECT_EQ(to_bytes(finish->record.client_s_pk), mid("client_public_key"));
  EXPECT_EQ(to_bytes(finish->record.masking_key.bytes()), mid("masking_key"));
  // On the wire the envelope is its nonce followed by its MAC.
  Bytes envelope = to_bytes(finish->record.envelope.nonce);
  envelope.insert(envelope.end(), finish->record.envelope.hmac.begin(), finish->record.envelope.hmac.end());
  EXPECT_EQ(envelope, mid("envelope"));
  EXPECT_EQ(finish->record.envelope.mode, EnvelopeMode::Internal);
  EXPECT_EQ(to_bytes(finish->export_key.bytes()), out("export_key"));

  // The randomized password and auth key behind the record.
  const Bytes auth_info = [&] {
    Bytes b = in("envelope_nonce");
    for (char c : std::string("AuthKey")) b.push_back(static_cast<std::uint8_t>(c));
    return b;
  }();
  auto auth_key = hkdf_expand(mid("randomized_password"), auth_info, kHashBytes);
  ASSERT_TRUE(auth_key.has_value());
  EXPECT_EQ(to_bytes(auth_key->bytes()), mid("auth_key"));
}

TEST_P(OpaqueRfcVector, LoginGivesEveryPublishedMessageAndKey) {
  const ServerSetup setup = setup_of(v_.at("inputs"));
  RegistrationUpload record;
  const Bytes upload = out("registration_upload");
  // Upload layout: client public key in bytes 0–31, masking key in 32–95, envelope nonce in
  // 96–127, and MAC from 128 to the end.
  record.client_s_pk = array_of<kPublicKeyBytes>(Bytes(upload.begin(), upload.begin() + 32));
  record.masking_key = SecretBuffer(std::span(upload).subspan(32, 64));
  record.envelope.nonce = array_of<kNonceBytes>(Bytes(upload.begin() + 96, upload.begin() + 128));
  record.envelope.hmac = array_of<kMacBytes>(Bytes(upload.begin() + 128, upload.end()));

  const Bytes blind = in("blind_login"), client_nonce = in("client_nonce"), client_seed = in("client_keyshare_seed");
  // The three fixed inputs are the blind, the client nonce and the key-share seed, in that order.
  auto ke1 = client_login_start_with(in("password"), {blind, client_nonce, client_seed});
  ASSERT_TRUE(ke1.has_value());
  EXPECT_EQ(to_bytes(ke1->ke1), out("KE1"));

  const Bytes masking_nonce = in("masking_nonce"), server_nonce = in("server_nonce"),
              server_seed = in("server_keyshare_seed");
  auto ke2 = server_login_start_with(setup, record, ke1->ke1, in("credential_identifier"), context(), ids(),
                                     {masking_nonce, server_nonce, server_seed});
  ASSERT_TRUE(ke2.has_value());
  EXPECT_EQ(to_bytes(ke2->ke2), out("KE2"));
  EXPECT_EQ(to_bytes(ke2->state.session_key.bytes()), out("session_key"));

  // The client derives the session key from KE2 and its state alone, and it must equal the
  // server's.
  auto ke3 = client_login_finish(std::move(ke1->state), ke2->ke2, context(), ids(), identity_stretch);
  ASSERT_TRUE(ke3.has_value());
  EXPECT_EQ(to_bytes(ke3->ke3), out("KE3"));
  EXPECT_EQ(to_bytes(ke3->session_key.bytes()), out("session_key"));
  EXPECT_EQ(to_bytes(ke3->export_key.bytes()), out("export_key"));

  auto session = server_login_finish(std::move(ke2->state), ke3->ke3);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(to_bytes(session->bytes()), out("session_key"));
}

// Only the real vectors are run here; the fake one needs a record made by hand.
INSTANTIATE_TEST_SUITE_P(Rfc9807, OpaqueRfcVector, ::testing::Values(0, 1));

TEST(OpaqueFakeVector, ServerAnswersAFakeRecordAsPublished) {
  const auto doc = test::load_vectors("opaque-ristretto255-sha512.json");
  const auto& v = doc.at("vectors").at(2);
  ASSERT_EQ(v.at("config").at("Fake"), "True");
  const auto& in = v.at("inputs");
  const ServerSetup setup = setup_of(in);
  RegistrationUpload fake;
  // The fake record uses a zero envelope with the vector's key and masking key, and the server's
  // KE2 must still equal the published one.
  fake.envelope.mode = EnvelopeMode::Zero;
  fake.client_s_pk = array_of<kPublicKeyBytes>(hex_of(in, "client_public_key"));
  fake.masking_key = SecretBuffer(hex_of(in, "masking_key"));
  const Bytes client_id = hex_of(in, "client_identity"), server_id = hex_of(in, "server_identity");
  const Bytes masking_nonce = hex_of(in, "masking_nonce"), nonce = hex_of(in, "server_nonce"),
              seed = hex_of(in, "server_keyshare_seed");
  auto ke2 = server_login_start_with(setup, fake, hex_of(in, "KE1"), hex_of(in, "credential_identifier"),
                                     hex_of(v.at("config"), "Context"), {client_id, server_id},
                                     {masking_nonce, nonce, seed});
  ASSERT_TRUE(ke2.has_value());
  EXPECT_EQ(to_bytes(ke2->ke2), hex_of(v.at("outputs"), "KE2"));
}

// A registration made locally in both roles, then logins against it.
class OpaqueLogin : public ::testing::Test {
 protected:
  static constexpr std::string_view kPassword = "correct horse battery";
  static constexpr std::string_view kContext = "viewer-fingerprint host-fingerprint";

  void SetUp() override {
    auto start = client_registration_start(bytes_of(kPassword));
    ASSERT_TRUE(start.has_value());
    // The same credential identifier must be used at login for the record to match.
    auto response = server_registration_response(setup_, start->request, bytes_of(kCredentialIdentifier));
    ASSERT_TRUE(response.has_value());
    auto finish = client_registration_finish(std::move(start->state), *response, {}, identity_stretch);
    ASSERT_TRUE(finish.has_value());
    record_ = std::move(finish->record);
    export_key_ = std::move(finish->export_key);
  }

  Result<ServerLoginStart, ProtocolError> server_start(std::span<const std::uint8_t> ke1,
                                                       std::string_view context = kContext) {
    // No identities are given, on either side.
    return server_login_start(setup_, record_, ke1, bytes_of(kCredentialIdentifier), bytes_of(context), {});
  }

  // The fixture is rebuilt for every test, so each test gets a freshly generated server setup.
  ServerSetup setup_ = ServerSetup::generate();
  RegistrationUpload record_;
  SecretBuffer export_key_;
};

struct LoginCase {
  const char* name;
  std::string_view password;
  std::string_view client_context;
  // client_error is ignored when accepted is true.
  Kind client_error;  // Kind::Malformed stands for "the client succeeds"
  bool accepted;
};

TEST_F(OpaqueLogin, OutcomesByPasswordAndContext) {
  const LoginCase cases[] = {
      {"right password", kPassword, kContext, Kind::Malformed, true},
      {"wrong password", "correct horse battery!", kContext, Kind::EnvelopeRecovery, false},
      {"swapped context", kPassword, "host-fingerprint viewer-fingerprint", Kind::ServerAuthentication, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ke1 = client_login_start(bytes_of(c.password));
    ASSERT_TRUE(ke1.has_value());
    auto ke2 = server_start(ke1->ke1);
    ASSERT_TRUE(ke2.has_value());
    auto ke3 = client_login_finish(std::move(ke1->state), ke2->ke2, bytes_of(c.client_context), {}, identity_stretch);
    if (!c.accepted) {
      ASSERT_FALSE(ke3.has_value());
      EXPECT_EQ(ke3.error().kind, c.client_error);
      EXPECT_TRUE(ke3.error().is_invalid_login());
      // A client that sends some MAC anyway is refused by the server.
      auto session = server_login_finish(std::move(ke2->state), Ke3{});
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error().kind, Kind::ClientAuthentication);
      EXPECT_TRUE(session.error().is_invalid_login());
      continue;
    }
    ASSERT_TRUE(ke3.has_value());
    // The right password recovers the same export key the registration produced.
    EXPECT_EQ(to_bytes(ke3->export_key.bytes()), to_bytes(export_key_.bytes()));
    auto session = server_login_finish(std::move(ke2->state), ke3->ke3);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(to_bytes(session->bytes()), to_bytes(ke3->session_key.bytes()));
  }
}

TEST_F(OpaqueLogin, ServerRefusesAProofMadeForAnotherContext) {
  auto ke1 = client_login_start(bytes_of(kPassword));
  ASSERT_TRUE(ke1.has_value());
  // Both sides run the server's context on the way out, the client finishes with the other one.
  auto ke2 = server_start(ke1->ke1, "host viewer");
  ASSERT_TRUE(ke2.has_value());
  auto ke3 = client_login_finish(std::move(ke1->state), ke2->ke2, bytes_of("host viewer"), {}, identity_stretch);
  ASSERT_TRUE(ke3.has_value());
  auto other = client_login_start(bytes_of(kPassword));
  auto ke2_other = server_start(other->ke1, "viewer host");
  ASSERT_TRUE(ke2_other.has_value());
  // A KE3 made in one session with one context is offered to another session started with a
  // different context.
  auto refused = server_login_finish(std::move(ke2_other->state), ke3->ke3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::ClientAuthentication);
}

TEST_F(OpaqueLogin, MalformedMessagesAreRejectedBeforeAnyWork) {
  auto ke1 = client_login_start(bytes_of(kPassword));
  ASSERT_TRUE(ke1.has_value());
  const Bytes good = to_bytes(ke1->ke1);

  Bytes identity_blinded = good;
  // Per the offsets, KE1 holds the blinded element in bytes 0–31 and the client key share in bytes
  // 64–95, 96 bytes in all. All-zero bytes encode the identity element, and all-0xff bytes are not
  // a valid encoding.
  std::fill_n(identity_blinded.begin(), 32, 0);
  Bytes identity_keyshare = good;
  std::fill_n(identity_keyshare.begin() + 64, 32, 0);
  Bytes invalid_blinded = good;
  std::fill_n(invalid_blinded.begin(), 32, 0xff);
  Bytes longer = good;
  longer.push_back(0xaa);

  struct Case {
    const char* name;
    Bytes ke1;
    std::optional<Kind> error;
  } cases[] = {
      {"95 bytes", Bytes(good.begin(), good.end() - 1), Kind::Malformed},
      {"empty", Bytes{}, Kind::Malformed},
      {"identity blinded element", identity_blinded, Kind::InvalidPoint},
      {"identity key share", identity_keyshare, Kind::InvalidPoint},
      {"blinded element off the curve", invalid_blinded, Kind::InvalidPoint},
      {"96 bytes", good, std::nullopt},
      {"trailing bytes are not examined", longer, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ke2 = server_start(c.ke1);
    if (c.error) {
      ASSERT_FALSE(ke2.has_value());
      EXPECT_EQ(ke2.error().kind, *c.error);
      // Malformed input must not be reported as an invalid login, so a wrong password stays
      // distinguishable from a broken message.
      EXPECT_FALSE(ke2.error().is_invalid_login());
    } else {
      ASSERT_TRUE(ke2.has_value());
      // A good KE1 produces a 320-byte KE2.
      EXPECT_EQ(ke2->ke2.size(), 320u);
    }
  }

  // A 65536-byte context is refused before any login work is done.
  auto too_long = server_start(good, std::string(65536, 'c'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, Kind::TooLong);
}

TEST_F(OpaqueLogin, FinishChecksLengthThenMac) {
  auto ke1 = client_login_start(bytes_of(kPassword));
  auto ke2 = server_start(ke1->ke1);
  ASSERT_TRUE(ke2.has_value());
  auto ke3 = client_login_finish(std::move(ke1->state), ke2->ke2, bytes_of(kContext), {}, identity_stretch);
  ASSERT_TRUE(ke3.has_value());
  const Bytes mac = to_bytes(ke3->ke3);

  Bytes flipped = mac;
  // Flipping the lowest bit of the last MAC byte must be enough for rejection.
  flipped[63] ^= 1;
  Bytes longer = mac;
  longer.push_back(0);
  struct Case {
    const char* name;
    Bytes ke3;
    std::optional<Kind> error;
  } cases[] = {
      {"63 bytes", Bytes(mac.begin(), mac.end() - 1), Kind::Malformed},
      {"one bit changed", flipped, Kind::ClientAuthentication},
      {"right MAC", mac, std::nullopt},
      {"trailing bytes are not examined", longer, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // server_login_finish consumes its state, so every case gets a copy.
    ServerLoginState state{ke2->state.expected_client_mac.duplicate(), ke2->state.session_key.duplicate()};
    auto session = server_login_finish(std::move(state), c.ke3);
    if (c.error) {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error().kind, *c.error);
    } else {
      ASSERT_TRUE(session.has_value());
      EXPECT_EQ(to_bytes(session->bytes()), to_bytes(ke3->session_key.bytes()));
    }
  }
}

TEST_F(OpaqueLogin, AlteredServerResponseFailsTheClient) {
  auto ke1 = client_login_start(bytes_of(kPassword));
  auto ke2 = server_start(ke1->ke1);
  ASSERT_TRUE(ke2.has_value());
  const struct {
    const char* name;
    std::size_t offset;
  } cases[] = {{"masked response", 100}, {"server nonce", 200}, {"server MAC", 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ke2 altered = ke2->ke2;
    altered[c.offset] ^= 0x40;
    // client_login_finish consumes its state, so it is rebuilt from duplicates for every case.
    ClientLoginState state{ke1->state.password.duplicate(), ke1->state.blind.duplicate(),
                           ke1->state.client_secret.duplicate(), ke1->state.ke1};
    auto ke3 = client_login_finish(std::move(state), altered, bytes_of(kContext), {}, identity_stretch);
    ASSERT_FALSE(ke3.has_value());
    EXPECT_TRUE(ke3.error().is_invalid_login()) << ke3.error().text();
  }
  ClientLoginState state{ke1->state.password.duplicate(), ke1->state.blind.duplicate(),
                         ke1->state.client_secret.duplicate(), ke1->state.ke1};
  // One byte short of 320 is Malformed rather than an authentication failure.
  auto shortened = client_login_finish(std::move(state), std::span(ke2->ke2).first(319), bytes_of(kContext), {},
                                       identity_stretch);
  ASSERT_FALSE(shortened.has_value());
  EXPECT_EQ(shortened.error().kind, Kind::Malformed);
}

TEST_F(OpaqueLogin, TwoStartsOnOneMessageDiffer) {
  auto ke1 = client_login_start(bytes_of(kPassword));
  auto a = server_start(ke1->ke1);
  auto b = server_start(ke1->ke1);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The server draws fresh randomness at each start, so the same KE1 gives a different KE2.
  EXPECT_NE(a->ke2, b->ke2);
}

TEST(OpaqueStretch, Argon2idUsesTheProductParameters) {
  const Bytes input(64, 0x5a);
  auto stretched = argon2id_stretch(input);
  ASSERT_TRUE(stretched.has_value());
  Bytes expected(64);
  const std::array<std::uint8_t, 16> salt{};
  // Reference Argon2id from libsodium with an all-zero 16-byte salt, 2 passes and 19456 KiB of
  // memory (the limit is given in bytes). The stretch must reproduce it exactly.
  ASSERT_EQ(crypto_pwhash_argon2id(expected.data(), expected.size(), reinterpret_cast<const char*>(input.data()),
                                   input.size(), salt.data(), 2, 19456 * 1024, crypto_pwhash_argon2id_ALG_ARGON2ID13),
            0);
  EXPECT_EQ(to_bytes(stretched->bytes()), expected);
}

TEST(OpaqueStretch, RegistrationAndLoginAgreeUnderArgon2id) {
  const ServerSetup setup = ServerSetup::generate();
  const auto password = bytes_of("correct horse");
  auto start = client_registration_start(password);
  auto response = server_registration_response(setup, start->request, bytes_of(kCredentialIdentifier));
  ASSERT_TRUE(response.has_value());
  auto finish = client_registration_finish(std::move(start->state), *response, {}, argon2id_stretch);
  ASSERT_TRUE(finish.has_value());

  const auto context = bytes_of("ctx");
  auto ke1 = client_login_start(password);
  auto ke2 = server_login_start(setup, finish->record, ke1->ke1, bytes_of(kCredentialIdentifier), context, {});
  ASSERT_TRUE(ke2.has_value());
  // A client that skips the stretching cannot open the envelope.
  ClientLoginState unstretched{ke1->state.password.duplicate(), ke1->state.blind.duplicate(),
                               ke1->state.client_secret.duplicate(), ke1->state.ke1};
  // The record was made with Argon2id, so skipping it gives a different randomized password and
  // the envelope cannot be opened.
  auto wrong = client_login_finish(std::move(unstretched), ke2->ke2, context, {}, identity_stretch);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, Kind::EnvelopeRecovery);

  auto ke3 = client_login_finish(std::move(ke1->state), ke2->ke2, context, {}, argon2id_stretch);
  ASSERT_TRUE(ke3.has_value());
  EXPECT_TRUE(server_login_finish(std::move(ke2->state), ke3->ke3).has_value());
}

TEST(OpaqueRecord, DuplicatesCompareEqualAndSerializeInWireOrder) {
  const ServerSetup setup = ServerSetup::generate();
  EXPECT_TRUE(is_valid_element(setup.keypair.pk));
  EXPECT_TRUE(is_valid_element(setup.dummy_pk));
  EXPECT_TRUE(is_canonical_scalar(setup.keypair.sk.bytes()));
  EXPECT_EQ(setup.oprf_seed.size(), kSeedBytes);
  EXPECT_TRUE(setup.duplicate() == setup);
  // A new setup is random and so differs from the first.
  EXPECT_FALSE(ServerSetup::generate() == setup);

  RegistrationUpload record;
  record.client_s_pk.fill(1);
  record.masking_key = SecretBuffer(Bytes(64, 2));
  record.envelope.nonce.fill(3);
  record.envelope.hmac.fill(4);
  const auto wire = record.serialize();
  EXPECT_EQ(wire[0], 1);
  EXPECT_EQ(wire[32], 2);
  EXPECT_EQ(wire[96], 3);
  // Wire order puts the key at 0, the masking key at 32 and the nonce at 96, and the 64-byte MAC
  // ends at byte 191.
  EXPECT_EQ(wire[191], 4);
  EXPECT_TRUE(record.duplicate() == record);
}

}  // namespace
}  // namespace zelk::opaque
