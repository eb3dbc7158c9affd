#include "audio/resample.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::audio::resample {
namespace {

// A stereo ramp: frame i is (i, -i).
std::vector<float> ramp(std::size_t from, std::size_t frames) {
  std::vector<float> v;
  for (std::size_t i = from; i < from + frames; ++i) {
    v.push_back(static_cast<float>(i));
    v.push_back(-static_cast<float>(i));
  }
  return v;
}

TEST(Resample, StepIsTheRateRatioInFixedPoint) {
  EXPECT_EQ(Resampler(44100).step, 3'946'001'203u);
  EXPECT_EQ(Resampler(48000).step, std::uint64_t{1} << 32);
  EXPECT_EQ(Resampler(96000).step, std::uint64_t{2} << 32);
}

// 441 input frames make 480 output frames on average, and the output does
// not depend on how the input was cut into buffers.
TEST(Resample, BuffersJoinWithoutASeam) {
  const std::vector<float> whole = ramp(0, 44100);
  Resampler one(44100);
  std::vector<float> expected;
  resample_to_48k(one, whole, expected);
  EXPECT_NEAR(static_cast<double>(expected.size()) / 2, 48000.0, 1.0);

  for (const std::size_t cut : {1u, 7u, 441u, 480u, 1000u}) {
    Resampler r(44100);
    std::vector<float> got;
    for (std::size_t at = 0; at < 44100; at += cut) resample_to_48k(r, ramp(at, std::min(cut, 44100 - at)), got);
    ASSERT_EQ(got, expected) << "buffers of " << cut;
  }
}

// Each output frame lies between the input frame before it and the one at
// it, so the output trails the input by one frame and starts from (0, 0).
TEST(Resample, InterpolatesBetweenNeighbours) {
  Resampler r(44100);
  std::vector<float> out;
  resample_to_48k(r, ramp(1, 441), out);
  ASSERT_EQ(out.size() % 2, 0u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  for (std::size_t k = 0; k < out.size() / 2; ++k) {
    const double position = static_cast<double>(k) * 44100 / 48000;  // in input frames
    EXPECT_NEAR(out[2 * k], position, 1e-3) << k;
    EXPECT_NEAR(out[2 * k + 1], -position, 1e-3) << k;
  }
  // An empty buffer changes nothing.
  const Resampler before = r;
  resample_to_48k(r, {}, out);
  EXPECT_EQ(r.position, before.position);
  EXPECT_EQ(r.last[0], before.last[0]);
}

}  // namespace
}  // namespace zelk::audio::resample
