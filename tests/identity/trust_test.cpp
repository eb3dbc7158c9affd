/*
 * Tests the trust helpers: normalising certificate fingerprints, four verification words from
 * SHA-256, Ed25519 attestation of a DTLS fingerprint, the login binding text, picking a SHA-256
 * entry and checking SDP fingerprint lines. The expected values come from libsodium directly,
 * through sodium_sign, words_of_input and forge, and not from the code under test. So a shared
 * mistake cannot pass unseen. The hand-made signatures from forge satisfy the plain verification
 * equation, so refusing them can only come from the strict rules: canonical S, no small-order
 * points and no invalid keys.
 */
#include "identity/trust.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "identity/bip39_words.hpp"

namespace zelk::identity {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two realistic SHA-256 fingerprints as the WebRTC stack writes them.
constexpr std::string_view kViewerFp =
    "3A:5F:0C:91:7E:22:B4:D8:6A:13:F0:4C:88:E2:19:7B:C5:0D:A6:3E:52:9F:11:7C:E4:B0:2D:68:93:AF:C1:05";
// The two fingerprints differ in case. The lower-case one exercises normalisation whenever it is
// signed, bound or compared.
constexpr std::string_view kHostFp =
    "d4:0b:7a:e3:18:9c:55:f2:60:ab:3d:c7:04:e9:8f:21:b6:4a:fd:72:0e:93:c8:15:6f:d2:a1:38:7b:e0:59:c4";

using Seed = std::array<std::uint8_t, kSeedBytes>;

// The bytes count up from first and wrap modulo 256, so seed_from(1) gives 1, 2, 3, … Different
// starting values give different keys.
Seed seed_from(std::uint8_t first) {
  Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return seed;
}

// libsodium's own signature of `message` by the key of `seed`, made without
// the code under test.
Bytes sodium_sign(const Seed& seed, std::string_view message) {
  // Only the secret key is needed to sign; libsodium fills the public key too, and it is thrown
  // away.
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> unused{};
  crypto_sign_seed_keypair(unused.data(), secret.data(), seed.data());
  Bytes signature(crypto_sign_BYTES);
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret.data());
  return signature;
}

// The span is a view over the same characters, not a copy, so it is valid only while s is.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// --- normalisation -------------------------------------------------------

struct NormalizeCase {
  const char* what;
  std::string_view text;
  std::string_view normalized;
};

class Normalize : public ::testing::TestWithParam<NormalizeCase> {};

// In the non-ASCII case, each byte of a multi-byte UTF-8 sequence is 0x80 or above. No such byte
// is a hex digit, so only "1" and "f" survive, as "1F".
TEST_P(Normalize, KeepsOnlyHexDigitsInUpperCase) {
  EXPECT_EQ(normalize_fingerprint(GetParam().text), GetParam().normalized) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Trust, Normalize,
    ::testing::Values(
        NormalizeCase{"mixed case with colons", "ab:CD:ef", "ABCDEF"},
        NormalizeCase{"already normalised", "ABCDEF", "ABCDEF"},
        NormalizeCase{"a non-hex letter is dropped", "0g1", "01"},
        NormalizeCase{"only colons", ":::", ""},
        NormalizeCase{"empty", "", ""},
        NormalizeCase{"any separator", "a-b c\td.e", "ABCDE"},
        NormalizeCase{"non-ASCII characters are dropped", "\xC3\xA4" "1\xE2\x80\xAF" "f\xF0\x9F\x98\x80", "1F"},
        NormalizeCase{"no hex digit at all", "xyz", ""}));

// --- verification words --------------------------------------------------

// The words of a hash input, read straight from the digest, to show which
// bytes the implementation hashed.
VerificationWords words_of_input(std::string_view input) {
  // The first 44 bits of the digest become four 11-bit indices into the 2048-word list. For
  // example, d[0]=0xFF and d[1]=0xE0 give index[0] = 0x7F8 | 0x7 = 2047, the last word.
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), as_bytes(input).data(), input.size());
  const auto at = [&d](std::size_t i) { return static_cast<unsigned>(d[i]); };
  const std::array<unsigned, 4> index = {
      (at(0) << 3) | (at(1) >> 5),
      ((at(1) & 0x1F) << 6) | (at(2) >> 2),
      ((at(2) & 0x03) << 9) | (at(3) << 1) | (at(4) >> 7),
      ((at(4) & 0x7F) << 4) | (at(5) >> 4),
  };
  return {kBip39English[index[0]], kBip39English[index[1]], kBip39English[index[2]],
          kBip39English[index[3]]};
}

TEST(Words, WorkedExampleInEitherOrder) {
  const VerificationWords expected = {"cinnamon", "smart", "gauge", "exit"};
  EXPECT_EQ(verification_words("ab:cd", "01:23"), expected);
  EXPECT_EQ(verification_words("01:23", "ab:cd"), expected);
  // The hashed text is the label, then the normalised fingerprints in sorted order, with a line
  // feed between them. "0123" sorts before "ABCD", so both argument orders hash the same text.
  EXPECT_EQ(words_of_input("zelk-remote sas v1" "0123\nABCD"), expected);
}

TEST(Words, TheShorterOfTwoPrefixedFingerprintsIsHashedFirst) {
  const auto words = verification_words("ab:cd", "ab");
  // Here "AB" is a prefix of "ABCD" and goes first. The second check shows the order really
  // decides the words.
  EXPECT_EQ(words, words_of_input("zelk-remote sas v1" "AB\nABCD"));
  EXPECT_NE(words, words_of_input("zelk-remote sas v1" "ABCD\nAB"));
  EXPECT_EQ(verification_words("ab", "ab:cd"), words);
}

struct WordsPairCase {
  const char* what;
  std::string_view a, b, c, d;
  bool same;
};

class Pairs : public ::testing::TestWithParam<WordsPairCase> {};

// The line feed between the two fingerprints is why splitting a pair in another place, such as
// "abcd01" with "23", gives different words.
TEST_P(Pairs, CompareAsExpected) {
  const auto& p = GetParam();
  if (p.same) {
    EXPECT_EQ(verification_words(p.a, p.b), verification_words(p.c, p.d)) << p.what;
  } else {
    EXPECT_NE(verification_words(p.a, p.b), verification_words(p.c, p.d)) << p.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Words, Pairs,
    ::testing::Values(
        WordsPairCase{"real fingerprints in either order", kViewerFp, kHostFp, kHostFp, kViewerFp, true},
        WordsPairCase{"case does not matter", "ab:cd", "01:23", "AB:CD", "01:23", true},
        WordsPairCase{"separators do not matter", "ab:cd", "01:23", "abcd", "0-1 2.3", true},
        WordsPairCase{"two equal fingerprints", "AB", "ab", "ab", "AB", true},
        WordsPairCase{"one digit changed", "ab:cd", "01:23", "ab:ce", "01:23", false},
        WordsPairCase{"where the pair is split matters", "ab:cd", "01:23", "abcd01", "23", false},
        WordsPairCase{"a different peer", kViewerFp, kHostFp, kViewerFp, kViewerFp, false}));

TEST(Words, AreReferencesIntoTheWordList) {
  // The words must be views into kBip39English itself; comparing data pointers rules out copies
  // that could dangle.
  for (const std::string_view word : verification_words(kViewerFp, kHostFp)) {
    const auto it = std::find(kBip39English.begin(), kBip39English.end(), word);
    ASSERT_NE(it, kBip39English.end());
    EXPECT_EQ(word.data(), it->data());
  }
}

// --- attestation ---------------------------------------------------------

// The group order L, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The identity point, a point of small order.
constexpr std::array<std::uint8_t, 32> kIdentityPoint = {0x01};

// The label and the normalised fingerprint are joined with no separator, the same message
// sign_fingerprint signs.
std::string message_for(std::string_view fingerprint) {
  return std::string("zelk-remote dtls fingerprint v1") + normalize_fingerprint(fingerprint);
}

// A signature (R = rB, S = r + k·a) built by hand from the public point A and
// its scalar a, so the tests can give it points that only the strict rules
// refuse. With a zero scalar A stands for the identity point; with a zero r,
// R is the identity.
Bytes forge(std::span<const std::uint8_t, 32> a_point, const std::array<std::uint8_t, 32>& a,
            const std::array<std::uint8_t, 32>& r, std::string_view fingerprint) {
  // A zero r leaves R as the identity already in r_point, without calling the base multiplication;
  // any other r must multiply without error.
  std::array<std::uint8_t, 32> r_point = kIdentityPoint;
  if (r != std::array<std::uint8_t, 32>{}) {
    EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(r_point.data(), r.data()), 0);
  }
  const std::string message = message_for(fingerprint);
  // k is SHA-512 of R, then A, then the message, reduced modulo L. S is r + k·a modulo L, and the
  // signature is the 32 bytes of R followed by the 32 bytes of S.
  std::array<std::uint8_t, 64> h{};
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r_point.data(), 32);
  crypto_hash_sha512_update(&st, a_point.data(), 32);
  crypto_hash_sha512_update(&st, as_bytes(message).data(), message.size());
  crypto_hash_sha512_final(&st, h.data());
  std::array<std::uint8_t, 32> k{}, ka{}, s{};
  crypto_core_ed25519_scalar_reduce(k.data(), h.data());
  crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
  crypto_core_ed25519_scalar_add(s.data(), r.data(), ka.data());
  Bytes sig(r_point.begin(), r_point.end());
  sig.insert(sig.end(), s.begin(), s.end());
  return sig;
}

std::array<std::uint8_t, 32> random_scalar() {
  std::array<std::uint8_t, 32> s{};
  crypto_core_ed25519_scalar_random(s.data());
  return s;
}

class TrustAttestation : public ::testing::Test {
 protected:
  // sodium_init returns 0 on the first call and 1 if already initialised; only a negative result
  // is a failure.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  // Members start in declaration order, so key_ is built from seed_ and public_key_ from key_. The
  // fixed seed lets sodium_sign produce the same signature.
  Seed seed_ = seed_from(1);
  DeviceKey key_{seed_};
  PublicKey public_key_ = key_.public_key();
};

TEST_F(TrustAttestation, SignsTheLabelFollowedByTheNormalisedFingerprint) {
  const Signature signature = sign_fingerprint(key_, "ab:CD:ef");
  // The same bytes signed by libsodium directly, with no separator.
  const Bytes expected = sodium_sign(seed_, "zelk-remote dtls fingerprint v1ABCDEF");
  EXPECT_EQ(Bytes(signature.begin(), signature.end()), expected);
  // Ed25519 signing has no random input, so the same key and text always give the same bytes.
  EXPECT_EQ(sign_fingerprint(key_, "ab:CD:ef"), signature) << "deterministic";
}

TEST_F(TrustAttestation, VerifiesAcrossCaseAndSeparators) {
  const Signature signature = sign_fingerprint(key_, "AB:CD");
  EXPECT_TRUE(verify_fingerprint(public_key_, "AB:CD", signature));
  EXPECT_TRUE(verify_fingerprint(public_key_, "abcd", signature));
  EXPECT_TRUE(verify_fingerprint(public_key_, "a-b c:d", signature));
}

TEST_F(TrustAttestation, EmptyFingerprintStillSignsAndVerifies) {
  const Signature signature = sign_fingerprint(key_, "");
  EXPECT_TRUE(verify_fingerprint(public_key_, "", signature));
  EXPECT_TRUE(verify_fingerprint(public_key_, "::", signature));
  // "" and "::" both normalise to empty and share one signature; "00" is a different message.
  EXPECT_FALSE(verify_fingerprint(public_key_, "00", signature));
}

TEST_F(TrustAttestation, EveryDamageGivesFalse) {
  const Signature good = sign_fingerprint(key_, kHostFp);
  const Bytes sig(good.begin(), good.end());
  const Bytes pk(public_key_.begin(), public_key_.end());

  // Bytes 0 to 31 of the signature are R and 32 to 63 are S, so flipping byte 3 damages R and byte
  // 40 damages S.
  const auto flipped = [](Bytes b, std::size_t byte) {
    b[byte] ^= 0x01;
    return b;
  };
  // resize cuts the copy short or pads it with zeros. Keys and signatures of the wrong length must
  // get false, not an error.
  const auto resized = [](Bytes b, std::size_t size) {
    b.resize(size, 0);
    return b;
  };
  const DeviceKey other(seed_from(100));
  // A separator between the label and the fingerprint makes another message.
  const Bytes separated_sig =
      sodium_sign(seed_, "zelk-remote dtls fingerprint v1:" + normalize_fingerprint(kHostFp));

  struct Case {
    const char* what;
    Bytes key;
    std::string_view fingerprint;
    Bytes signature;
  };
  const std::vector<Case> cases = {
      {"a bit flipped in R", pk, kHostFp, flipped(sig, 3)},
      {"a bit flipped in S", pk, kHostFp, flipped(sig, 40)},
      {"a bit flipped in the key", flipped(pk, 7), kHostFp, sig},
      {"another device's key", Bytes(other.public_key().begin(), other.public_key().end()), kHostFp, sig},
      {"another fingerprint", pk, kViewerFp, sig},
      {"a key of 31 bytes", resized(pk, 31), kHostFp, sig},
      {"a key of 33 bytes", resized(pk, 33), kHostFp, sig},
      {"no key", {}, kHostFp, sig},
      {"a signature of 63 bytes", pk, kHostFp, resized(sig, 63)},
      {"a signature of 65 bytes", pk, kHostFp, resized(sig, 65)},
      {"no signature", pk, kHostFp, {}},
      {"a separator after the label", pk, kHostFp, separated_sig},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verify_fingerprint(c.key, c.fingerprint, c.signature)) << c.what;
  }
  // The unchanged inputs must still verify, so each false above comes from its damage and not from
  // the setup.
  EXPECT_TRUE(verify_fingerprint(pk, kHostFp, sig)) << "the undamaged control";
}

TEST_F(TrustAttestation, HandMadeSignatureVerifiesSoTheForgeriesBelowAreMeaningful) {
  const auto a = random_scalar();
  std::array<std::uint8_t, 32> a_point{};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(a_point.data(), a.data()), 0);
  // A forged signature made from a real key verifies. So forge matches the verifier, and the
  // refusals below come from the strict checks.
  EXPECT_TRUE(verify_fingerprint(a_point, kHostFp, forge(a_point, a, random_scalar(), kHostFp)));
}

TEST_F(TrustAttestation, ScalarAtOrAboveTheGroupOrderIsRefused) {
  const Signature good = sign_fingerprint(key_, kHostFp);
  // S + L is the same scalar modulo L; only the canonical check refuses it.
  Bytes sig(good.begin(), good.end());
  // This adds L to S byte by byte, little-endian, with a carry. S is below L, and S + L still fits
  // in 32 bytes, so no carry should be left.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kGroupOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(verify_fingerprint(public_key_, kHostFp, sig));

  // S equal to L itself is 0 modulo L, yet it is not canonical and must be refused too.
  Bytes order_itself(good.begin(), good.begin() + 32);
  order_itself.insert(order_itself.end(), kGroupOrder.begin(), kGroupOrder.end());
  EXPECT_FALSE(verify_fingerprint(public_key_, kHostFp, order_itself));
}

TEST_F(TrustAttestation, SmallOrderPointsAreRefused) {
  // With A the identity, R = rB and S = r satisfy [S]B - [k]A = R for every
  // message; only the small-order check stands in the way.
  const std::array<std::uint8_t, 32> zero{};
  // With a zero scalar, k·a is 0, so forge gives S = r and R = rB for the identity key.
  const Bytes any_message_sig = forge(kIdentityPoint, zero, random_scalar(), kHostFp);
  EXPECT_FALSE(verify_fingerprint(kIdentityPoint, kHostFp, any_message_sig));

  // R the identity and S = k·a likewise satisfy the equation.
  const auto a = random_scalar();
  std::array<std::uint8_t, 32> a_point{};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(a_point.data(), a.data()), 0);
  EXPECT_FALSE(verify_fingerprint(a_point, kHostFp, forge(a_point, a, zero, kHostFp)));
}

TEST_F(TrustAttestation, KeyOffTheCurveIsRefused) {
  std::array<std::uint8_t, 32> not_a_point{};
  // This tries 2, 3, … in the first byte, with the rest zero, until libsodium refuses the
  // encoding. Starting at 2 skips 1, the identity encoding used above.
  for (std::uint8_t y = 2;; ++y) {
    not_a_point[0] = y;
    if (crypto_core_ed25519_is_valid_point(not_a_point.data()) == 0) break;
  }
  EXPECT_FALSE(
      verify_fingerprint(not_a_point, kHostFp, sign_fingerprint(key_, kHostFp)));
}

// --- login binding -------------------------------------------------------

TEST(TrustBinding, ExactTextInTheGivenOrder) {
  // The text is the label, a "|", the normalised first fingerprint, a "|" and the normalised
  // second one. An empty fingerprint leaves an empty field.
  EXPECT_EQ(login_binding("ab:cd", "01:23"), "zelk-remote unattended login v1|ABCD|0123");
  EXPECT_EQ(login_binding("", "01:23"), "zelk-remote unattended login v1||0123");

  const std::string binding = login_binding(kViewerFp, kHostFp);
  // 161 is the 31-character label, two separators and two 64-digit fingerprints: 31 + 1 + 64 + 1 +
  // 64.
  EXPECT_EQ(binding.size(), 161u);
  EXPECT_EQ(binding, "zelk-remote unattended login v1|" + normalize_fingerprint(kViewerFp) + "|" +
                         normalize_fingerprint(kHostFp));
  // Unlike the verification words, the binding depends on which fingerprint comes first.
  EXPECT_NE(login_binding(kHostFp, kViewerFp), binding);
}

// --- SHA-256 pick --------------------------------------------------------

TEST(TrustPick, FirstExactSha256Entry) {
  using F = CertificateFingerprint;
  struct Case {
    const char* what;
    std::vector<F> list;
    std::string_view picked;
  };
  const std::vector<Case> cases = {
      {"no entries", {}, ""},
      {"only sha-1", {F{"sha-1", "AA:BB"}}, ""},
      {"sha-256 after sha-1", {F{"sha-1", "AA:BB"}, F{"sha-256", "CC:DD"}}, "CC:DD"},
      {"the first of two", {F{"sha-256", "CC:DD"}, F{"sha-256", "EE:FF"}}, "CC:DD"},
      {"the name must match exactly", {F{"SHA-256", "CC:DD"}, F{"sha-256 ", "EE:FF"}}, ""},
      {"the value as it was", {F{"sha-256", "cc:dd"}}, "cc:dd"},
  };
  // The algorithm name must equal "sha-256" exactly, and the first such entry wins. Its value
  // comes back as written, and an empty view means no match.
  for (const auto& c : cases) EXPECT_EQ(pick_sha256_fingerprint(c.list), c.picked) << c.what;
}

// --- SDP checks ----------------------------------------------------------

constexpr std::string_view kExpected = "AB:CD:EF";

struct SdpCase {
  const char* what;
  std::string_view sdp;
  bool match;
};

class Sdp : public ::testing::TestWithParam<SdpCase> {};

// A match needs at least one line starting with "a=fingerprint:", and every such line must be
// SHA-256 with the expected digest. Carriage returns and trailing spaces or tabs are ignored, the
// token's case is ignored, but the attribute name's case counts.
TEST_P(Sdp, ChecksEveryFingerprintLine) {
  EXPECT_EQ(sdp_fingerprints_match(GetParam().sdp, kExpected), GetParam().match)
      << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Trust, Sdp,
    ::testing::Values(
        SdpCase{"empty", "", false},
        SdpCase{"no fingerprint line", "v=0\na=setup:actpass\n", false},
        SdpCase{"one matching line", "v=0\na=fingerprint:sha-256 AB:CD:EF\n", true},
        SdpCase{"the last line without a line feed", "v=0\na=fingerprint:sha-256 AB:CD:EF", true},
        SdpCase{"carriage returns", "v=0\r\na=fingerprint:sha-256 AB:CD:EF\r\nm=video\r\n", true},
        SdpCase{"trailing spaces and tabs", "a=fingerprint:sha-256 AB:CD:EF  \t\n", true},
        SdpCase{"token in capitals, digits in lower case", "a=fingerprint:SHA-256 ab:cd:ef\n", true},
        SdpCase{"two matching lines", "a=fingerprint:sha-256 AB:CD:EF\nm=audio\na=fingerprint:sha-256 abcdef\n", true},
        SdpCase{"a matching line and a sha-1 line", "a=fingerprint:sha-256 AB:CD:EF\na=fingerprint:sha-1 AB:CD:EF\n", false},
        SdpCase{"a matching line and another digest", "a=fingerprint:sha-256 AB:CD:EF\na=fingerprint:sha-256 AB:CD:EE\n", false},
        SdpCase{"a wrong digest", "a=fingerprint:sha-256 AB:CD:EE\n", false},
        SdpCase{"a longer digest", "a=fingerprint:sha-256 AB:CD:EF:00\n", false},
        SdpCase{"a value without a space", "a=fingerprint:sha-256\n", false},
        SdpCase{"an indented line is not a fingerprint line", " a=fingerprint:sha-256 AB:CD:EF\n", false},
        SdpCase{"an indented bad line is ignored", " a=fingerprint:sha-1 00\na=fingerprint:sha-256 AB:CD:EF\n", true},
        SdpCase{"the attribute name is case-sensitive", "a=Fingerprint:sha-256 AB:CD:EF\n", false},
        SdpCase{"two spaces before the digest", "a=fingerprint:sha-256  AB:CD:EF\n", true}));

// The value after "a=fingerprint:" is split at its first space. The token must equal "sha-256"
// ignoring case, and the rest is normalised as a whole. The expected text is compared as given, so
// "abcd" never matches "ABCD". Extra spaces before the digest are dropped by normalising.
TEST(TrustSdpLine, SplitsAtTheFirstSpace) {
  struct Case {
    const char* what;
    std::string_view expected;
    std::string_view value;
    bool match;
  };
  const std::vector<Case> cases = {
      {"matching", "ABCD", "sha-256 AB:CD", true},
      {"token in any case", "ABCD", "Sha-256 ab:cd", true},
      {"no space", "ABCD", "sha-256", false},
      {"sha-1", "ABCD", "sha-1 AB:CD", false},
      {"a token that only starts with sha-256", "ABCD", "sha-2560 AB:CD", false},
      {"a leading space leaves an empty token", "ABCD", " sha-256 AB:CD", false},
      {"the rest is normalised as a whole", "ABCD", "sha-256 AB CD", true},
      {"an empty digest matches an empty expectation", "", "sha-256 ", true},
      {"the expectation is taken as normalised", "abcd", "sha-256 AB:CD", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fingerprint_line_matches(c.expected, c.value), c.match) << c.what;
  }
}

}  // namespace
}  // namespace zelk::identity
