/*
 * Checks how pointer shapes become BGRA pixels. The duplication converter is tested on monochrome,
 * colour and masked-colour kinds, including the cases where it refuses short or inconsistent data.
 * The icon path is tested on colour and monochrome icons, which go through their AND and XOR
 * masks.
 */
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "capture/dxgi.hpp"
#include "capture/gdi.hpp"

namespace zelk::capture {
namespace {

using Pixels = std::vector<std::uint8_t>;
constexpr std::uint8_t W = 255;

// Each case passes hotspot (3, 4), which must come back unchanged. A monochrome kind's height
// counts the AND rows and then the XOR rows, so its output is half as tall as the height passed
// in.
TEST(CapturePointerShape, ConvertsEachPointerKind) {
  struct Case {
    const char* name;
    std::uint32_t type, width, height, pitch;
    Pixels bytes;
    std::optional<Pixels> pixels;  // nothing: no shape
    // Height of the converted image, checked only when a shape is expected.
    std::uint32_t out_height = 0;
  };
  const Case cases[] = {
      // Column 0: AND 0, XOR 1; column 1: AND 1, XOR 0.
      {"monochrome xor gives white, and gives transparent", dxgi::kMonochrome, 2, 2, 1, {0b0100'0000, 0b1000'0000},
       Pixels{W, W, W, W, 0, 0, 0, 0}, 1},
      {"monochrome with neither bit is opaque black", dxgi::kMonochrome, 1, 2, 1, {0, 0}, Pixels{0, 0, 0, W}, 1},
      {"monochrome mask bytes beyond the data give nothing", dxgi::kMonochrome, 8, 4, 1, {0, 0, 0}, std::nullopt},
      {"monochrome wider than its pitch gives nothing", dxgi::kMonochrome, 9, 2, 1, {0, 0}, std::nullopt},
      {"colour keeps its alpha and skips the padding of each row", dxgi::kColor, 1, 2, 8,
       {1, 2, 3, 4, 9, 9, 9, 9, 5, 6, 7, 8}, Pixels{1, 2, 3, 4, 5, 6, 7, 8}, 2},
      {"colour too short gives nothing", dxgi::kColor, 2, 1, 8, {1, 2, 3, 4}, std::nullopt},
      {"masked colour: mask 0 is opaque, mask with black is transparent, with colour white", dxgi::kMaskedColor, 3,
       1, 12, {10, 20, 30, 0, 0, 0, 0, 0xFF, 10, 0, 0, 0xFF}, Pixels{10, 20, 30, W, 0, 0, 0, 0, W, W, W, W}, 1},
      {"an unknown kind gives nothing", 3, 1, 1, 4, {1, 2, 3, 4}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shape = dxgi::pointer_shape_to_bgra(c.type, c.width, c.height, c.pitch, 3, 4, c.bytes);
    ASSERT_EQ(shape.has_value(), c.pixels.has_value());
    if (!shape) continue;
    EXPECT_EQ(shape->pixels, *c.pixels);
    EXPECT_EQ(shape->width, c.width);
    EXPECT_EQ(shape->height, c.out_height);
    EXPECT_EQ(shape->hotspot_x, 3u);
    EXPECT_EQ(shape->hotspot_y, 4u);
  }
}

// A pitch of 4 bytes carries 32 one-bit pixels per row, and the 64 rows split into 32 AND rows and
// 32 XOR rows, which gives a 32 by 32 image.
TEST(CapturePointerShape, AMonochromePointerOf32By64MaskRowsIs32By32) {
  const Pixels masks(64 * 4, 0xFF);  // AND all set, XOR all set: white
  const auto shape = dxgi::pointer_shape_to_bgra(dxgi::kMonochrome, 32, 64, 4, 0, 0, masks);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->width, 32u);
  EXPECT_EQ(shape->height, 32u);
  EXPECT_EQ(shape->pixels, Pixels(32 * 32 * 4, W));
}

// Mask rows are 4 bytes apart. Bit 0x40 of row 0 marks pixel (1,0) and bit 0x80 of row 1 marks
// (0,1), so those two get alpha 0 and the others get 255; the colour bytes are kept either way.
TEST(CapturePointerShape, AColourIconWithoutAlphaTakesItsTransparencyFromTheAndMask) {
  gdi::IconBits icon;
  icon.mask = {{0b0100'0000, 0, 0, 0, 0b1000'0000, 0, 0, 0}, 2, 2};  // stride 4: (1,0) and (0,1) transparent
  icon.colour = gdi::Bitmap{{1, 1, 1, 0, 2, 2, 2, 0, 3, 3, 3, 0, 4, 4, 4, 0}, 2, 2};
  icon.hotspot_x = 1;
  const auto shape = gdi::icon_to_shape(icon);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->pixels, (Pixels{1, 1, 1, W, 2, 2, 2, 0, 3, 3, 3, 0, 4, 4, 4, W}));
  EXPECT_EQ(shape->hotspot_x, 1u);

  // One non-zero alpha byte: the image's own alpha is kept.
  icon.colour->bytes[3] = 7;
  // Once any alpha byte is non-zero the mask is ignored, so pixel (1,1) keeps alpha 0 even though
  // its mask bit is clear.
  const auto own = gdi::icon_to_shape(icon);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->pixels, (Pixels{1, 1, 1, 7, 2, 2, 2, 0, 3, 3, 3, 0, 4, 4, 4, 0}));
}

// With no colour bitmap, the mask's two rows are AND 0 and XOR set for the single pixel. That
// gives opaque white and a height of 1.
TEST(CapturePointerShape, AMonochromeIconGoesThroughItsMasks) {
  gdi::IconBits icon;
  // 1 pixel wide, AND row then XOR row, 4 bytes each.
  icon.mask = {{0, 0, 0, 0, 0x80, 0, 0, 0}, 1, 2};
  const auto shape = gdi::icon_to_shape(icon);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->pixels, (Pixels{W, W, W, W}));
  EXPECT_EQ(shape->height, 1u);
}

}  // namespace
}  // namespace zelk::capture
