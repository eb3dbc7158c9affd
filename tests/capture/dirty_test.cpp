/*
 * Checks hash_tiles, which cuts a picture of four bytes per pixel into 64 by 64 tiles and gives
 * one hash per tile. The results are compared with a plain per-tile rewrite of the rule, for even,
 * odd and tiny sizes. Further tests check that a changed pixel alters only its own tile, including
 * in a last column one pixel wide.
 */
#include "capture/dirty.hpp"

#include <bit>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::capture::dirty {
namespace {

// The tile hash written out plainly, one tile at a time.
std::uint64_t reference_tile(const std::vector<std::uint8_t>& px, std::uint32_t width, std::uint32_t height,
                             std::uint32_t tx, std::uint32_t ty) {
  std::uint64_t h = 0x9E3779B97F4A7C15;
  const auto mix = [&](std::uint64_t w) { h = std::rotl((h ^ w) * 0x9E3779B97F4A7C15, 29); };
  // Rows of tile row ty; the last tile row stops at height, so a height of 65 leaves tile row 1
  // with a single row.
  for (std::uint32_t r = ty * 64; r < std::min(ty * 64 + 64, height); ++r) {
    // A tile column spans 256 bytes, which is 64 pixels of 4 bytes; end is clipped to the row's
    // width*4 bytes.
    const std::size_t begin = std::size_t{r} * width * 4 + tx * 256;
    const std::size_t end = std::size_t{r} * width * 4 + std::min<std::size_t>(tx * 256 + 256, width * 4);
    std::size_t at = begin;
    // Whole 8-byte words are read little-endian; since a tile is a whole number of 4-byte pixels,
    // at most one pixel is left over.
    for (; at + 8 <= end; at += 8) {
      std::uint64_t w = 0;
      for (int i = 0; i < 8; ++i) w |= std::uint64_t{px[at + i]} << (8 * i);
      mix(w);
    }
    // A leftover pixel of an odd-width tile is mixed as a zero-extended 4-byte word.
    if (at + 4 <= end) {
      std::uint64_t w = 0;
      for (int i = 0; i < 4; ++i) w |= std::uint64_t{px[at + i]} << (8 * i);
      mix(w);
    }
  }
  return h;
}

std::vector<std::uint8_t> pattern(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> px(std::size_t{width} * height * 4);
  // Varied bytes make a read from the wrong place show up as a different hash.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return px;
}

TEST(CaptureTileHash, MatchesTheTileRuleForEvenOddAndSmallSizes) {
  struct Case {
    std::uint32_t width, height, across, down;
  };
  // Tile counts are width/64 and height/64 rounded up: 1921 wide gives 31 columns (30 full, one of
  // 1 pixel) and 130 high gives 3 rows.
  for (const auto& c : {Case{128, 64, 2, 1}, Case{1921, 65, 31, 2}, Case{1, 1, 1, 1}, Case{63, 130, 1, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    const auto px = pattern(c.width, c.height);
    std::vector<std::uint64_t> hashes;
    hash_tiles(px, c.width, c.height, hashes);
    ASSERT_EQ(hashes.size(), std::size_t{c.across} * c.down);
    for (std::uint32_t ty = 0; ty < c.down; ++ty)
      for (std::uint32_t tx = 0; tx < c.across; ++tx)
        EXPECT_EQ(hashes[ty * c.across + tx], reference_tile(px, c.width, c.height, tx, ty)) << tx << "," << ty;
  }
}

TEST(CaptureTileHash, AChangedPixelChangesOnlyItsTile) {
  auto px = pattern(200, 100);
  std::vector<std::uint64_t> before;
  std::vector<std::uint64_t> after;
  hash_tiles(px, 200, 100, before);
  // Pixel (130, 70): tile column 2, tile row 1 of 4 columns.
  px[(70 * 200 + 130) * 4 + 1] ^= 0x40;
  hash_tiles(px, 200, 100, after);
  // Width 200 gives 4 tile columns (the last 8 pixels wide) and height 100 gives 2 rows, so only
  // index 1*4+2 = 6 may differ.
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i] != after[i], i == 1 * 4 + 2) << i;
}

TEST(CaptureTileHash, TheLastColumnOfAnOddWidthHashesItsFourByteRows) {
  // Width 1921: the last tile column is one pixel wide, so each of its rows is
  // exactly the four-byte remainder.
  auto px = pattern(1921, 1);
  std::vector<std::uint64_t> before;
  hash_tiles(px, 1921, 1, before);
  px[1920 * 4 + 3] ^= 1;
  std::vector<std::uint64_t> after;
  hash_tiles(px, 1921, 1, after);
  EXPECT_NE(before[30], after[30]);
  // That tile holds one row of one pixel, so its hash is a single mix of the starting value with
  // that pixel's word.
  const std::uint64_t w = px[1920 * 4] | px[1920 * 4 + 1] << 8 | px[1920 * 4 + 2] << 16 |
                          std::uint64_t{px[1920 * 4 + 3]} << 24;
  EXPECT_EQ(after[30], std::rotl((0x9E3779B97F4A7C15 ^ w) * 0x9E3779B97F4A7C15, 29));
}

}  // namespace
}  // namespace zelk::capture::dirty
