/*
 * Tests SecretBuffer's contents, equality, growth, move and duplicate, the wipe helper, and the
 * text that OsError and Error produce.
 */
#include "base/secret.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace zelk {
namespace {

TEST(SecretBuffer, HoldsAndComparesBytes) {
  SecretBuffer a("correct horse");
  EXPECT_EQ(a.view(), "correct horse");
  EXPECT_EQ(a, SecretBuffer("correct horse"));
  // Equality needs the same length and every byte equal, so a single changed case and a shorter
  // prefix both compare unequal.
  EXPECT_FALSE(a == SecretBuffer("correct horsE"));
  EXPECT_FALSE(a == SecretBuffer("correct"));
  // A default buffer equals one built from an empty string.
  EXPECT_EQ(SecretBuffer(), SecretBuffer(""));
}

TEST(SecretBuffer, GrowingKeepsContentAndMoveEmptiesSource) {
  SecretBuffer a;
  std::string expected;
  // 100 appends of ten bytes give 1000 bytes, which must survive whatever growth the appends
  // cause.
  for (int i = 0; i < 100; ++i) {
    a.append("0123456789");
    expected += "0123456789";
  }
  EXPECT_EQ(a.view(), expected);

  SecretBuffer b(std::move(a));
  EXPECT_EQ(b.view(), expected);
  EXPECT_TRUE(a.empty());  // NOLINT: the moved-from state is specified
  // duplicate makes an independent copy, so clearing b afterwards leaves c's 1000 bytes intact.
  SecretBuffer c = b.duplicate();
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.view(), expected);
}

TEST(SecretBuffer, WipeZeroesMemory) {
  char bytes[16];
  std::memset(bytes, 'x', sizeof bytes);
  wipe(bytes, sizeof bytes);
  for (char c : bytes) EXPECT_EQ(c, 0);
}

TEST(ErrorText, OsErrorCarriesMessageAndCode) {
  // The text is the system message followed by " (os error N)" with the numeric code.
  EXPECT_EQ(OsError::from_errno(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error(OsError::from_errno(EACCES)).text(), "Permission denied (os error 13)");
  EXPECT_EQ(Error("the server stopped answering").context("no broker").text(),
            "no broker: the server stopped answering");
  EXPECT_EQ(fmt::format("{}", OsError{5, "Access is denied."}), "Access is denied. (os error 5)");
}

}  // namespace
}  // namespace zelk
