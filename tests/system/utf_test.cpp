/*
 * Tests the UTF helpers: UTF-16 to UTF-8 and back, lossy repair of UTF-8, and trimming of Unicode
 * white space. Each conversion replaces what cannot be decoded with U+FFFD and keeps the rest, and
 * the trim removes white space only at the two ends.
 */
#include "system/utf.hpp"

#include <gtest/gtest.h>

namespace zelk::system::utf {
namespace {

TEST(SystemUtf, Utf16ToUtf8ReplacesUnpairedSurrogates) {
  EXPECT_EQ(to_utf8(u"Windows 7"), "Windows 7");
  EXPECT_EQ(to_utf8(u"\u00E9\u20AC"), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(to_utf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // A high surrogate followed by an ordinary character has no partner and gives one replacement.
  const char16_t high_alone[] = {u'a', 0xD83D, u'b', 0};
  EXPECT_EQ(to_utf8(high_alone), "a\xEF\xBF\xBD" "b");
  // A low surrogate first and a high surrogate at the end are each replaced, one replacement
  // apiece.
  const char16_t low_first[] = {0xDE00, 0xD83D, 0};
  EXPECT_EQ(to_utf8(low_first), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(SystemUtf, Utf8ToUtf16ReplacesBadBytes) {
  EXPECT_EQ(to_utf16("Debian"), u"Debian");
  EXPECT_EQ(to_utf16("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(to_utf16("a\xFF" "b"), u"a\uFFFDb");
  // A cut three-byte sequence gives one replacement per byte, not one for the whole sequence.
  EXPECT_EQ(to_utf16("\xE2\x82"), u"\uFFFD\uFFFD");
}

TEST(SystemUtf, LossyUtf8ReplacesEachBadByteAndKeepsTheRest) {
  EXPECT_EQ(lossy_utf8("Debian \xF0\x9F\x98\x80"), "Debian \xF0\x9F\x98\x80");
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\uFFFD" "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\uFFFD\uFFFD");
  // An overlong form is refused byte by byte, so its two bytes give two replacements.
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\uFFFD\uFFFD");  // overlong
}

TEST(SystemUtf, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_white_space(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80x\xC2\xA0y\xC2\xA0"), "x\xC2\xA0y");  // U+3000, U+00A0
  EXPECT_EQ(trim_white_space("\xE2\x80\xA8\xC2\x85z\xE2\x80\x8A"), "z");   // U+2028, U+0085, U+200A
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bz"), "\xE2\x80\x8Bz");  // U+200B is not white space
  // A bad byte is not white space, so it stays while the spaces around it go.
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
  // Only white space, of any kind, trims to the empty string.
  EXPECT_EQ(trim_white_space(" \xE3\x80\x80 "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace zelk::system::utf
