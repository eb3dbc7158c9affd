/*
 * Checks the OPRF functions against the published ristretto255-SHA512 vectors and against
 * properties of their own. A key pair derived from the vector seed feeds each step in turn:
 * blind_with with the vector's fixed blind, blind_evaluate with the server key, and finalize with
 * the same blind. Direct evaluate by the server must reach the same Output as the blinded round
 * trip. Further tests cover random blinds, refused elements, the range of canonical scalars and
 * the size limits of expand_message_xmd.
 */
#include "opaque/oprf.hpp"

#include <array>

#include <gtest/gtest.h>

#include "opaque/vectors.hpp"

namespace zelk::opaque {
namespace {

using test::Bytes;
using test::hex_of;
using test::to_bytes;

TEST(OpaqueOprf, MatchesRfc9497Vectors) {
  const auto doc = test::load_vectors("oprf-ristretto255-sha512.json");
  auto key = derive_key_pair(hex_of(doc, "seed"), hex_of(doc, "keyInfo"));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(to_bytes(key->sk.bytes()), hex_of(doc, "skSm"));

  // Requiring exactly two entries makes a truncated or empty vector file fail here, instead of
  // passing with no iterations.
  ASSERT_EQ(doc.at("vectors").size(), 2u);
  for (const auto& v : doc.at("vectors")) {
    const Bytes input = hex_of(v, "Input");
    auto blinded = blind_with(input, hex_of(v, "Blind"));
    ASSERT_TRUE(blinded.has_value());
    EXPECT_EQ(to_bytes(blinded->blinded_element), hex_of(v, "BlindedElement"));

    auto evaluated = blind_evaluate(key->sk.bytes(), blinded->blinded_element);
    ASSERT_TRUE(evaluated.has_value());
    EXPECT_EQ(to_bytes(*evaluated), hex_of(v, "EvaluationElement"));

    auto output = finalize(input, blinded->blind.bytes(), *evaluated);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(to_bytes(output->bytes()), hex_of(v, "Output"));

    // The server's direct evaluation agrees with the blinded round trip.
    auto direct = evaluate(key->sk.bytes(), input);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(to_bytes(direct->bytes()), hex_of(v, "Output"));
  }
}

TEST(OpaqueOprf, FreshBlindsHideTheInputButFinalizeTheSame) {
  const Bytes input = {'p', 'w'};
  auto key = derive_key_pair(Bytes(32, 1), {});
  ASSERT_TRUE(key.has_value());
  auto a = blind(input);
  auto b = blind(input);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Each call of blind draws its own blind, so the blinded elements differ; finalize removes each
  // blind, so both outputs still match.
  EXPECT_NE(a->blinded_element, b->blinded_element);
  auto out_a = finalize(input, a->blind.bytes(), *blind_evaluate(key->sk.bytes(), a->blinded_element));
  auto out_b = finalize(input, b->blind.bytes(), *blind_evaluate(key->sk.bytes(), b->blinded_element));
  ASSERT_TRUE(out_a.has_value() && out_b.has_value());
  EXPECT_EQ(to_bytes(out_a->bytes()), to_bytes(out_b->bytes()));
}

TEST(OpaqueOprf, RejectsInvalidAndIdentityElements) {
  auto key = derive_key_pair(Bytes(32, 1), {});
  ASSERT_TRUE(key.has_value());
  const Bytes identity(32, 0);
  const Bytes not_a_point(32, 0xff);
  const Bytes short_point(31, 1);
  // The encoding named identity, an all-0xff encoding and one that is a byte short must each be
  // refused as InvalidPoint by blind_evaluate, and must also make finalize fail.
  for (const Bytes& bad : {identity, not_a_point, short_point}) {
    auto evaluated = blind_evaluate(key->sk.bytes(), bad);
    ASSERT_FALSE(evaluated.has_value());
    EXPECT_EQ(evaluated.error().kind, ProtocolError::Kind::InvalidPoint);
    EXPECT_FALSE(finalize(Bytes{1}, key->sk.bytes(), bad).has_value());
  }
  EXPECT_FALSE(is_valid_element(identity));
  EXPECT_TRUE(is_valid_element(key->pk));
}

TEST(OpaqueOprf, CanonicalScalarsAreThoseBelowTheGroupOrder) {
  Bytes order = test::from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Bytes below = order;
  // below and above differ from order only in their first byte. order itself and above must be
  // refused, below and zero accepted, and a 31-byte input refused for its length.
  below[0] -= 1;
  Bytes above = order;
  above[0] += 1;
  EXPECT_TRUE(is_canonical_scalar(below));
  EXPECT_TRUE(is_canonical_scalar(Bytes(32, 0)));
  EXPECT_FALSE(is_canonical_scalar(order));
  EXPECT_FALSE(is_canonical_scalar(above));
  EXPECT_FALSE(is_canonical_scalar(Bytes(32, 0xff)));
  EXPECT_FALSE(is_canonical_scalar(Bytes(31, 0)));
}

TEST(OpaqueOprf, ExpandMessageLimits) {
  const Bytes dst(10, 'd');
  // 255 * 64 = 16320 bytes is the largest length accepted and 16321 is refused; a 256-byte domain
  // tag is refused even for a 32-byte output.
  EXPECT_TRUE(expand_message_xmd({}, dst, 255 * 64).has_value());
  EXPECT_FALSE(expand_message_xmd({}, dst, 255 * 64 + 1).has_value());
  EXPECT_FALSE(expand_message_xmd({}, Bytes(256, 'd'), 32).has_value());
}

}  // namespace
}  // namespace zelk::opaque
