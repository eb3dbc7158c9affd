/*
 * Checks reads_as, which decides whether text an OCR engine read off the screen counts as a shown
 * label. Look-alike digits, dropped spaces, stray stops and noise around the label still match,
 * while a lost or misread letter or an empty reading does not.
 */
#include "support/x_screen.hpp"

#include <gtest/gtest.h>

namespace zelk::test {
namespace {

TEST(OcrReading, FoldsWhatTheEngineConfusesAndKeepsApartWhatAPersonReadsApart) {
  struct Case {
    std::string_view read;
    std::string_view text;
    bool shown;
  };
  // Each row pairs what was read with the label sought; shown is the verdict reads_as must give,
  // so "th1s" and "sessi0n" pass but "fle" fails.
  const Case cases[] = {
      {"atleast 8 characters. the", "At least 8 characters.", true},  // a space dropped
      {"senda file..", "Send a file…", true},                          // stops and an ellipsis
      {"auto-declines in 585 - permissions", "auto-declines in 58 s", true},
      {"cbaudio (files | sendafile", "Audio", true},
      {"lock th1s pc when a sessi0n ends", "Lock this PC when a session ends", true},
      {"turr n", "Turn on", false},  // a letter lost
      {"send a fle", "Send a file", false},
      {"zek remote", "Zelk Remote", false},
      {"", "Send", false},
  };
  for (const Case& c : cases) EXPECT_EQ(reads_as(c.read, c.text), c.shown) << c.read << " / " << c.text;
}

}  // namespace
}  // namespace zelk::test
