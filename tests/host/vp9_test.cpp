// The VP9 encoder against libvpx's own decoder.
#include "host/vp9.hpp"

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "media/i420.hpp"
#include "support/pictures.hpp"

namespace zelk::host {
namespace {

struct I420 {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> y, u, v;
  vpx_color_space_t cs = VPX_CS_UNKNOWN;
  vpx_color_range_t range = VPX_CR_FULL_RANGE;
};

I420 reference(const test::Picture& p) {
  I420 out;
  out.width = p.width;
  out.height = p.height;
  out.y.resize(std::size_t{p.width} * p.height);
  out.u.resize(std::size_t{(p.width + 1) / 2} * ((p.height + 1) / 2));
  out.v.resize(out.u.size());
  EXPECT_TRUE(media::bgra_to_i420(p.bgra, p.width, p.height, {out.y, out.u, out.v}));
  return out;
}

// libvpx's decoder, one frame at a time.
class Decoder {
 public:
  Decoder() { EXPECT_EQ(vpx_codec_dec_init(&codec_, vpx_codec_vp9_dx(), nullptr, 0), VPX_CODEC_OK); }
  ~Decoder() { vpx_codec_destroy(&codec_); }

  I420 decode(const std::vector<std::uint8_t>& frame) {
    EXPECT_EQ(vpx_codec_decode(&codec_, frame.data(), static_cast<unsigned>(frame.size()), nullptr, 0), VPX_CODEC_OK);
    vpx_codec_iter_t iter = nullptr;
    const vpx_image_t* img = vpx_codec_get_frame(&codec_, &iter);
    I420 out;
    if (img == nullptr) {
      ADD_FAILURE() << "no picture decoded";
      return out;
    }
    out.width = img->d_w;
    out.height = img->d_h;
    out.cs = img->cs;
    out.range = img->range;
    const auto copy = [&](int plane, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t>& to) {
      for (std::uint32_t row = 0; row < h; ++row)
        to.insert(to.end(), img->planes[plane] + row * img->stride[plane], img->planes[plane] + row * img->stride[plane] + w);
    };
    copy(VPX_PLANE_Y, img->d_w, img->d_h, out.y);
    copy(VPX_PLANE_U, (img->d_w + 1) / 2, (img->d_h + 1) / 2, out.u);
    copy(VPX_PLANE_V, (img->d_w + 1) / 2, (img->d_h + 1) / 2, out.v);
    return out;
  }

 private:
  vpx_codec_ctx_t codec_{};
};

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  double sum = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  const double mse = sum / static_cast<double>(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255 * 255 / mse);
}

// A screen-like picture: colour bars with a moving white box and a text-like
// stripe pattern.
test::Picture pattern(std::uint32_t w, std::uint32_t h, std::uint32_t step) {
  test::Picture p = test::colour_bars(w, h);
  for (std::uint32_t y = h / 4; y < h / 2; ++y)
    for (std::uint32_t x = step * 8; x < std::min(w, step * 8 + w / 5); ++x)
      for (int k = 0; k < 3; ++k) p.bgra[(std::size_t{y} * w + x) * 4 + k] = 255;
  for (std::uint32_t y = 3 * h / 4; y < 3 * h / 4 + 8 && y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k) p.bgra[(std::size_t{y} * w + x) * 4 + k] = ((x / 3 + y) % 2) ? 0 : 255;
  return p;
}

// Pictures come back as drawn, and the stream says BT.709 studio swing, so a
// browser decodes the colour bars with the matrix they were made with.
TEST(Vp9Encoder, PicturesComeBackAsDrawn) {
  auto encoder = Vp9Encoder::create(640, 360, 4'000'000);
  ASSERT_TRUE(encoder) << encoder.error().text();
  Decoder decoder;
  for (std::uint32_t i = 0; i < 8; ++i) {
    const test::Picture p = pattern(640, 360, i);
    auto out = encoder->encode(p.bgra, 640, 360, 100'000 + i * 16'667, i == 0);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ((*out)->keyframe, i == 0);
    const I420 got = decoder.decode((*out)->data);
    const I420 want = reference(p);
    ASSERT_EQ(got.width, 640u);
    ASSERT_EQ(got.height, 360u);
    EXPECT_EQ(got.cs, VPX_CS_BT_709);
    EXPECT_EQ(got.range, VPX_CR_STUDIO_RANGE);
    EXPECT_GT(psnr(got.y, want.y), 32) << "frame " << i;
    EXPECT_GT(psnr(got.u, want.u), 32) << "frame " << i;
    EXPECT_GT(psnr(got.v, want.v), 32) << "frame " << i;
  }
}

// The middle of each 75 % bar decodes to that bar's BT.709 values.
TEST(Vp9Encoder, ColourBarsKeepTheirBt709Values) {
  const test::Picture bars = test::colour_bars(448, 64);
  auto encoder = Vp9Encoder::create(448, 64, 4'000'000);
  ASSERT_TRUE(encoder);
  auto out = encoder->encode(bars.bgra, 448, 64, 0, true);
  ASSERT_TRUE(out && out->has_value());
  const I420 got = Decoder().decode((*out)->data);
  struct Yuv {
    int y, u, v;
  };
  const Yuv expected[7] = {{180, 128, 128}, {168, 44, 136}, {145, 147, 44}, {133, 63, 52},
                           {63, 193, 204},  {51, 109, 212}, {28, 212, 120}};
  for (int bar = 0; bar < 7; ++bar) {
    const std::uint32_t x = bar * 64 + 32;
    EXPECT_NEAR(got.y[32 * 448 + x], expected[bar].y, 3) << bar;
    EXPECT_NEAR(got.u[16 * 224 + x / 2], expected[bar].u, 3) << bar;
    EXPECT_NEAR(got.v[16 * 224 + x / 2], expected[bar].v, 3) << bar;
  }
}

TEST(Vp9Encoder, StampsBecomeRisingTimestamps) {
  auto encoder = Vp9Encoder::create(64, 64, 1'000'000);
  ASSERT_TRUE(encoder);
  const test::Picture p = pattern(64, 64, 0);
  // Repeated and backward stamps are moved past the previous frame; libvpx
  // would refuse them otherwise.
  for (const std::uint64_t stamp : {5'000ull, 5'000ull, 4'000ull, 40'000ull, 39'999ull}) {
    auto out = encoder->encode(p.bgra, 64, 64, stamp, false);
    EXPECT_TRUE(out) << stamp << ": " << out.error().text();
  }
}

// A warmed-up encoder's first picture, seconds after the blank frame, is
// the key frame a fresh encoder makes of it: drawn alike and of about the
// same size (rate control saw no gap), and so are the frames that follow.
TEST(Vp9Encoder, AWarmedUpEncoderEncodesLikeAFreshOne) {
  auto fresh = Vp9Encoder::create(640, 360, 1'000'000);
  auto warmed = Vp9Encoder::create(640, 360, 1'000'000);
  ASSERT_TRUE(fresh && warmed);
  ASSERT_TRUE(warmed->warm_up());
  Decoder decoder;
  for (std::uint32_t i = 0; i < 4; ++i) {
    const test::Picture p = pattern(640, 360, i);
    const std::uint64_t stamp = 5'000'000 + i * 16'667;
    auto want = fresh->encode(p.bgra, 640, 360, stamp, i == 0);
    auto got = warmed->encode(p.bgra, 640, 360, stamp, i == 0);
    ASSERT_TRUE(want && want->has_value() && got && got->has_value()) << "frame " << i;
    EXPECT_EQ((*got)->keyframe, i == 0);
    const double ratio = static_cast<double>((*got)->data.size()) / static_cast<double>((*want)->data.size());
    EXPECT_GT(ratio, 0.8) << "frame " << i;
    EXPECT_LT(ratio, 1.25) << "frame " << i;
    EXPECT_GT(psnr(decoder.decode((*got)->data).y, reference(p).y), 32) << "frame " << i;
  }
}

TEST(Vp9Encoder, ABitRateChangeApplies) {
  auto encoder = Vp9Encoder::create(64, 64, 1'000'000);
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->bitrate(), 1'000'000u);
  ASSERT_TRUE(encoder->set_bitrate(250'500));
  EXPECT_EQ(encoder->bitrate(), 250'500u);
}

TEST(Vp9Encoder, ErrorsSayWhatFailed) {
  EXPECT_EQ(Vp9Encoder::create(0, 0, 1'000'000).error().text(),
            "libvpx vpx_codec_enc_init_ver failed: Invalid parameter: g_w out of range [1..65535]");
  auto encoder = Vp9Encoder::create(64, 48, 1'000'000);
  ASSERT_TRUE(encoder);
  const test::Picture p = pattern(64, 64, 0);
  EXPECT_EQ(encoder->encode(p.bgra, 64, 64, 0, false).error().text(),
            "frame is 64x64 but the encoder was opened for 64x48");
  EXPECT_EQ(encoder->encode(std::span(p.bgra).first(100), 64, 48, 0, false).error().text(),
            "a 64x48 picture needs 12288 bytes, not 100");
  EXPECT_TRUE(vpx_error("vpx_codec_encode", 0));
  EXPECT_EQ(vpx_error("vpx_codec_encode", VPX_CODEC_MEM_ERROR).error().text(),
            "libvpx vpx_codec_encode failed: Memory allocation error");
}

}  // namespace
}  // namespace zelk::host
