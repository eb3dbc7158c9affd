/*
 * Checks HMAC-SHA512 and HKDF-SHA512 against published test vectors loaded from JSON files, and
 * the bound on HKDF output. hkdf_extract turns a salt and input keying material into a
 * pseudorandom key. hkdf_expand stretches that key with an info string to the requested length, or
 * fails with OutputTooLong past kMaxExpandBytes.
 */
#include "opaque/hkdf.hpp"

#include <gtest/gtest.h>

#include "opaque/vectors.hpp"

namespace zelk::opaque {
namespace {

using test::Bytes;
using test::from_hex;
using test::hex_of;
using test::to_bytes;

TEST(OpaqueHmac, MatchesRfc4231) {
  const auto doc = test::load_vectors("hmac-sha512-rfc4231.json");
  // The case count is pinned so a truncated vector file fails instead of passing with nothing
  // checked.
  ASSERT_EQ(doc.at("tests").size(), 7u);
  for (const auto& t : doc.at("tests")) {
    SCOPED_TRACE(t.at("test_case").get<int>());
    Bytes mac = to_bytes(hmac_sha512(hex_of(t, "key"), hex_of(t, "data")).bytes());
    const Bytes expected = hex_of(t, "hmac_sha512");
    // Test case 5 publishes only the leftmost 16 bytes.
    if (t.contains("truncate_to_bytes") && !t.at("truncate_to_bytes").is_null()) {
      // The computed MAC is cut to the published length before the comparison.
      mac.resize(t.at("truncate_to_bytes").get<std::size_t>());
    }
    EXPECT_EQ(mac, expected);
  }
}

TEST(OpaqueHkdf, MatchesWycheproofAndRejectsOversizedOutput) {
  const auto doc = test::load_vectors("hkdf-sha512-wycheproof.json");
  int valid = 0, rejected = 0;
  for (const auto& group : doc.at("testGroups")) {
    for (const auto& t : group.at("tests")) {
      SCOPED_TRACE(t.at("tcId").get<int>());
      const SecretBuffer prk = hkdf_extract(hex_of(t, "salt"), hex_of(t, "ikm"));
      auto okm = hkdf_expand(prk.bytes(), hex_of(t, "info"), t.at("size").get<std::size_t>());
      // The invalid entries ask for more output than HKDF allows and must be refused with
      // OutputTooLong.
      if (t.at("result") == "invalid") {
        ASSERT_FALSE(okm.has_value());
        EXPECT_EQ(okm.error().kind, ProtocolError::Kind::OutputTooLong);
        ++rejected;
      } else {
        ASSERT_TRUE(okm.has_value());
        EXPECT_EQ(to_bytes(okm->bytes()), hex_of(t, "okm"));
        ++valid;
      }
    }
  }
  // The counts are pinned so that skipped or misclassified cases show up.
  EXPECT_EQ(valid, 80);
  EXPECT_EQ(rejected, 3);
}

TEST(OpaqueHkdf, ExpandsUpToTheLastBlockAndNoFurther) {
  const Bytes prk(64, 7);
  auto longest = hkdf_expand(prk, {}, kMaxExpandBytes);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), kMaxExpandBytes);
  // A shorter output is a prefix of the longer one.
  auto shorter = hkdf_expand(prk, {}, 100);
  ASSERT_TRUE(shorter.has_value());
  EXPECT_TRUE(std::equal(shorter->bytes().begin(), shorter->bytes().end(), longest->bytes().begin()));
  // One byte past the limit is refused outright rather than shortened.
  EXPECT_FALSE(hkdf_expand(prk, {}, kMaxExpandBytes + 1).has_value());
}

}  // namespace
}  // namespace zelk::opaque
