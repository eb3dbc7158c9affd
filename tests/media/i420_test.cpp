/*
 * Tests the BGRA to I420 conversion. Every SIMD path this processor supports must match the scalar
 * path byte for byte. The scalar path must stay within one step of a double-precision BT.709
 * studio-swing reference, and solid bars must give known values. Chroma planes are half the width
 * and height rounded up, and each chroma sample averages the 2×2 block it covers, fewer at odd
 * edges. Sizes that do not fit the given buffers are refused with a descriptive error.
 */
#include "media/i420.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/pictures.hpp"

namespace zelk::media {
namespace {

using test::Picture;

struct Planes {
  std::vector<std::uint8_t> y, u, v;
  // Chroma dimensions round up. A 3×3 picture needs 9 luma bytes and 2×2 = 4 bytes per chroma
  // plane, as the refusal text below confirms.
  Planes(std::uint32_t w, std::uint32_t h)
      : y(std::size_t{w} * h), u(std::size_t{(w + 1) / 2} * ((h + 1) / 2)), v(u.size()) {}
  I420Planes view() { return {y, u, v}; }
};

Planes convert(const Picture& p, ConvertPath path) {
  Planes out(p.width, p.height);
  // EXPECT rather than ASSERT, because a helper returning a value cannot use ASSERT. A failed
  // conversion leaves zeroed planes that then fail the comparisons.
  EXPECT_TRUE(bgra_to_i420(p.bgra, p.width, p.height, out.view(), path).has_value());
  return out;
}

// The conversion in double precision: the textbook BT.709 studio-swing
// formulas on the exact 2x2 (or edge) averages.
struct Exact {
  double y, u, v;
};

// 219/255 maps full range onto 16..235. White gives 16 + 255 × 219/255 = 235.
double exact_y(double b, double g, double r) { return 16 + (0.2126 * r + 0.7152 * g + 0.0722 * b) * 219 / 255; }

Exact exact_chroma(double b, double g, double r) {
  const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  // Colour differences are normalised and scaled by 224/255 around 128. For grey, luma equals each
  // channel, so both come out exactly 128.
  return {0, 128 + (b - luma) / 1.8556 * 224 / 255, 128 + (r - luma) / 1.5748 * 224 / 255};
}

const char* path_name(ConvertPath p) {
  switch (p) {
    case ConvertPath::Scalar: return "scalar";
    case ConvertPath::Sse2: return "sse2";
    case ConvertPath::Avx2: return "avx2";
    case ConvertPath::Avx512: return "avx512";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

struct Size {
  std::uint32_t w, h;
};

// Odd sizes exercise clipped chroma blocks at the edges. Widths near 32, 64 and 128 exercise the
// vector loops' tails.
const Size kSizes[] = {{1, 1},   {1, 2},    {2, 1},   {3, 3},   {5, 2},     {17, 5},    {31, 3},
                       {32, 2},  {33, 7},   {63, 4},  {65, 9},  {97, 33},  {64, 2},  {127, 3}, {129, 5}, {200, 6},   {1365, 767}, {1920, 1080},
                       {3840, 2160}};

std::vector<Picture> pictures(Size s) {
  return {test::colour_bars(s.w, s.h), test::solid(s.w, s.h, 0, 0, 0), test::solid(s.w, s.h, 255, 255, 255),
          test::noise(s.w, s.h, s.w * 7919 + s.h)};
}

TEST(BgraToI420, EveryPathGivesTheReferenceBytes) {
  for (const ConvertPath path : {ConvertPath::Sse2, ConvertPath::Avx2, ConvertPath::Avx512}) {
    // The enum order is compared as integers. Paths beyond the best one available are reported and
    // skipped, not failed.
    if (static_cast<int>(path) > static_cast<int>(best_convert_path())) {
      std::printf("this processor has no %s\n", path_name(path));
      continue;
    }
    for (const Size s : kSizes) {
      for (const Picture& p : pictures(s)) {
        // The scalar path is the reference the others must equal.
        const Planes want = convert(p, ConvertPath::Scalar);
        const Planes got = convert(p, path);
        ASSERT_EQ(got.y, want.y) << path_name(path) << " " << s.w << "x" << s.h << " " << p.name;
        ASSERT_EQ(got.u, want.u) << path_name(path) << " " << s.w << "x" << s.h << " " << p.name;
        ASSERT_EQ(got.v, want.v) << path_name(path) << " " << s.w << "x" << s.h << " " << p.name;
      }
    }
  }
}

// Within one step of the exact value everywhere, edges and corners included.
TEST(BgraToI420, ReferenceIsWithinOneOfTheExactConversion) {
  for (const Size s : {Size{1, 1}, Size{3, 3}, Size{17, 5}, Size{66, 9}, Size{333, 41}}) {
    for (const Picture& p : pictures(s)) {
      const Planes got = convert(p, ConvertPath::Scalar);
      const auto px = [&](std::uint32_t x, std::uint32_t y, int k) {
        // Channel k is 0 for blue, 1 for green and 2 for red, matching the argument order of
        // exact_y.
        return static_cast<double>(p.bgra[(std::size_t{y} * s.w + x) * 4 + k]);
      };
      for (std::uint32_t y = 0; y < s.h; ++y)
        for (std::uint32_t x = 0; x < s.w; ++x)
          ASSERT_LE(std::abs(got.y[y * s.w + x] - exact_y(px(x, y, 0), px(x, y, 1), px(x, y, 2))), 1.0)
              << p.name << " " << x << "," << y;
      const std::uint32_t cw = (s.w + 1) / 2;
      for (std::uint32_t cy = 0; cy < (s.h + 1) / 2; ++cy) {
        for (std::uint32_t cx = 0; cx < cw; ++cx) {
          double sum[3] = {0, 0, 0};
          int n = 0;
          // At odd edges the block is clipped, so n counts 1, 2 or 4 pixels. In a 3×3 picture,
          // chroma sample (1,1) covers only pixel (2,2).
          for (std::uint32_t y = 2 * cy; y < std::min(2 * cy + 2, s.h); ++y)
            for (std::uint32_t x = 2 * cx; x < std::min(2 * cx + 2, s.w); ++x, ++n)
              for (int k = 0; k < 3; ++k) sum[k] += px(x, y, k);
          const Exact e = exact_chroma(sum[0] / n, sum[1] / n, sum[2] / n);
          ASSERT_LE(std::abs(got.u[cy * cw + cx] - e.u), 1.0) << p.name << " " << cx << "," << cy;
          ASSERT_LE(std::abs(got.v[cy * cw + cx] - e.v), 1.0) << p.name << " " << cx << "," << cy;
        }
      }
    }
  }
}

// Known values: black and white at the studio-swing ends, grey on 128, and
// the 75 % bars as BT.709 defines them.
TEST(BgraToI420, ColourBarsHaveTheirBt709Values) {
  struct Case {
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128},         {255, 255, 255, 235, 128, 128},  {191, 191, 191, 180, 128, 128},
      {0, 191, 191, 168, 44, 136},     {191, 191, 0, 145, 147, 44},      {0, 191, 0, 133, 63, 52},
      {191, 0, 191, 63, 193, 204},     {0, 0, 191, 51, 109, 212},        {191, 0, 0, 28, 212, 120},
  };
  for (const Case& c : cases) {
    const Picture p = test::solid(4, 4, c.b, c.g, c.r);
    // In a 4×4 picture, luma index 5 is pixel (1,1) and chroma index 3 is sample (1,1) of the 2×2
    // plane. Grey 191 gives 16 + 191 × 219/255 ≈ 180.04, hence 180.
    const Planes got = convert(p, best_convert_path());
    EXPECT_EQ(got.y[5], c.y) << int(c.b) << "," << int(c.g) << "," << int(c.r);
    EXPECT_EQ(got.u[3], c.u) << int(c.b) << "," << int(c.g) << "," << int(c.r);
    EXPECT_EQ(got.v[3], c.v) << int(c.b) << "," << int(c.g) << "," << int(c.r);
  }
}

TEST(BgraToI420, SizesThatDoNotFitAreRefused) {
  Planes planes(3, 3);
  std::vector<std::uint8_t> pixels(3 * 3 * 4);
  // A 3×3 picture needs 3 × 3 × 4 = 36 bytes, one more than supplied.
  EXPECT_EQ(bgra_to_i420(std::span(pixels).first(35), 3, 3, planes.view()).error().text(),
            "a 3x3 picture needs 36 bytes, not 35");
  Planes small(3, 2);
  EXPECT_EQ(bgra_to_i420(pixels, 3, 3, small.view()).error().text(),
            "the planes of a 3x3 picture need 9, 4 and 4 bytes, not 6, 2 and 2");
  // A zero-sized picture with empty inputs is accepted.
  EXPECT_TRUE(bgra_to_i420({}, 0, 0, {}).has_value());
}

}  // namespace
}  // namespace zelk::media
