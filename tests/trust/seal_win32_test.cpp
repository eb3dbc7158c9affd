/*
 * Tests protect and unprotect over the Windows data protection API, with each parameterised test
 * run once per Scope: round trips of text and binary data, different output for the same input,
 * refusal of damaged or cut blobs, and the invalid-data error with the system's message for input
 * that is no blob at all.
 */
#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include "trust/seal.hpp"

namespace zelk::seal {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

class DpapiSeal : public ::testing::TestWithParam<Scope> {};

TEST_P(DpapiSeal, RoundTripGivesTheDataBack) {
  for (const std::string_view text : {std::string_view("a 32-byte seed, give or take..."), std::string_view("x"),
                                      std::string_view("\0\xff\x01 binary", 10)}) {
    const auto data = bytes_of(text);
    auto blob = protect(data, GetParam());
    ASSERT_TRUE(blob) << blob.error().text();
    EXPECT_GT(blob->size(), data.size());
    // Data of four bytes or fewer is skipped, since so short a pattern could turn up in the blob
    // by chance.
    if (data.size() > 4) {
      EXPECT_EQ(std::search(blob->begin(), blob->end(), data.begin(), data.end()), blob->end())
          << "the data appears in the blob";
    }
    auto opened = unprotect(*blob);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->view(), text);
  }
}

TEST_P(DpapiSeal, TwoSealingsOfTheSameDataDiffer) {
  const auto data = bytes_of("same data");
  auto a = protect(data, GetParam());
  auto b = protect(data, GetParam());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_P(DpapiSeal, ADamagedBlobIsRefusedWithInvalidData) {
  auto blob = protect(bytes_of("secret"), GetParam());
  ASSERT_TRUE(blob);
  // The blob ends with the sealed data and its signature: a flip in either
  // must be caught. (Its header fields before them are not all signed.)
  for (const std::size_t at : {blob->size() - 1, blob->size() - 30}) {
    auto damaged = *blob;
    damaged[at] ^= 0x01;
    auto opened = unprotect(damaged);
    ASSERT_FALSE(opened) << "a flipped byte at " << at << " was accepted";
    // A failure HRESULT has its top bit set, so as a signed value it is below zero.
    EXPECT_LT(opened.error().hresult, 0);
  }
  auto cut = *blob;
  cut.pop_back();
  EXPECT_FALSE(unprotect(cut));
}

INSTANTIATE_TEST_SUITE_P(Scopes, DpapiSeal, ::testing::Values(Scope::User, Scope::Machine),
                         [](const auto& info) { return info.param == Scope::User ? "User" : "Machine"; });

TEST(DpapiSealErrors, NoBlobAtAllIsInvalidDataWithTheSystemsText) {
  const std::array<std::uint8_t, 16> junk{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Sixteen bytes of junk and an empty span both give the invalid-data code.
  for (const auto blob : {std::span<const std::uint8_t>(junk), std::span<const std::uint8_t>()}) {
    auto opened = unprotect(blob);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().hresult, SealError::hresult_from_win32(kErrorInvalidData));
    // "<the system's message> (0x8007000D)"
    const std::string text = opened.error().text();
    EXPECT_TRUE(text.ends_with("(0x8007000D)")) << text;
    EXPECT_GT(text.size(), std::string_view(" (0x8007000D)").size()) << "the system's message is missing";
  }
}

}  // namespace
}  // namespace zelk::seal
