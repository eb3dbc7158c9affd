// The ghost pointer's arrow and the rule that wakes its window only on a change.
#include <gtest/gtest.h>

#include "input/ghost.hpp"

namespace zelk::input::ghost {
namespace {

std::uint32_t pixel(const ArrowBitmap& a, int column, int row) {
  return a.pixels[static_cast<std::size_t>(row * a.width + column)];
}

TEST(GhostArrow, SizesAndBorderFollowTheDpi) {
  struct Case {
    std::uint32_t dpi;
    std::int32_t width, height;
    double half_width;
  };
  const Case cases[] = {{96, 16, 23, 1.4}, {144, 22, 33, 2.1}, {72, 13, 19, 1.4}, {70000, 16, 23, 1.4}};
  for (const auto& c : cases) {
    const auto arrow = render_arrow(c.dpi);
    EXPECT_EQ(arrow.width, c.width) << c.dpi;
    EXPECT_EQ(arrow.height, c.height) << c.dpi;
    EXPECT_DOUBLE_EQ(arrow.half_width, c.half_width) << c.dpi;
    EXPECT_EQ(arrow.pixels.size(), static_cast<std::size_t>(c.width * c.height));
  }
}

TEST(GhostArrow, BodyBorderAndOutsideHaveTheirColours) {
  const auto arrow = render_arrow(96);
  EXPECT_EQ(pixel(arrow, 5, 11), 0xFF0C7A5Bu) << "the body, well inside";
  EXPECT_EQ(pixel(arrow, 15, 2), 0u) << "outside, far from the border";
  EXPECT_EQ(pixel(arrow, 0, 22), 0u);
  EXPECT_EQ(pixel(arrow, 2, 8), 0xFFFFFFFFu) << "on the left edge: the white border";
  // Edge pixels are premultiplied: no channel exceeds the alpha.
  for (std::uint32_t p : arrow.pixels) {
    const std::uint32_t a = p >> 24;
    EXPECT_LE((p >> 16) & 0xFF, a);
    EXPECT_LE((p >> 8) & 0xFF, a);
    EXPECT_LE(p & 0xFF, a);
  }
}

TEST(GhostState, OnlyAChangeCounts) {
  detail::store_state({false, 0, 0});
  EXPECT_TRUE(detail::store_state({true, 10, 20}));
  EXPECT_FALSE(detail::store_state({true, 10, 20})) << "the same pixel again";
  EXPECT_TRUE(detail::store_state({true, 11, 20}));
  EXPECT_TRUE(detail::store_state({false, 11, 20}));
  EXPECT_FALSE(detail::store_state({false, 99, 99})) << "hidden while hidden, wherever";
  EXPECT_TRUE(detail::store_state({true, 11, 20})) << "shown at the same place after a hide";
  EXPECT_TRUE(current_state().visible);
  detail::store_state({false, 0, 0});
}

}  // namespace
}  // namespace zelk::input::ghost
