/*
 * Checks sha256 against four fixed input/digest pairs, from the empty string up to a million 'a'
 * bytes, comparing lowercase hex.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/digest.hpp"

namespace zelk::digest {
namespace {

// Each byte becomes two lowercase hex digits, high nibble first.
std::string hex(const Sha256& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

TEST(Sha256, MatchesThePublishedVectors) {
  struct Case {
    std::string input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Only the first 20 characters of the input go into a failure message, so the million-byte case
  // stays readable.
  for (const auto& c : cases) EXPECT_EQ(hex(sha256(c.input)), c.expected) << c.input.substr(0, 20);
}

}  // namespace
}  // namespace zelk::digest
