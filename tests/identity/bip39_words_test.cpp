/*
 * Checks that the compiled-in kBip39English table equals, word for word and in order, a reference
 * list file with one word per line. The file is first pinned by its SHA-256, so a changed copy
 * fails instead of agreeing with a changed table.
 */
#include "identity/bip39_words.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

#include "support/files.hpp"
#include "support/test_paths.hpp"

namespace zelk::identity {
namespace {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  // sodium_bin2hex writes a terminating NUL, so the buffer gets one extra byte that pop_back
  // drops.
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

TEST(WordsTable, MatchesThePublishedListWordForWord) {
  const std::string list = test::read_file(ZELK_TEST_DATA_DIR "/bip39-english.txt");
  // The reference itself must be the standard list, not a damaged copy.
  ASSERT_EQ(sha256_hex(list), "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");

  std::string table;
  for (const std::string_view word : kBip39English) {
    table += word;
    table += '\n';
  }
  EXPECT_EQ(table, list);
  EXPECT_EQ(kBip39English.front(), "abandon");
  EXPECT_EQ(kBip39English.back(), "zoo");
}

}  // namespace
}  // namespace zelk::identity
