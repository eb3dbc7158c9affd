/*
 * Tests the Opus frame encoder: a tone splits into frames of kFrameSamples interleaved stereo
 * floats, and each frame gives exactly one packet. Under DTX, silence mostly gives no packet.
 * encode_frame's result holds an optional packet, empty when nothing is to be sent, or an error
 * for a wrong frame size or an encoder without state.
 */
#include "audio/opus.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::audio::opus {
namespace {

// Frame index times 960 stereo pairs keeps the sine continuous across frames. For example, index 1
// starts at t = 960/48000 = 20 ms. Both channels get the same sample at amplitude 0.5.
std::vector<float> tone_frame(int index, double hz = 440) {
  std::vector<float> f(kFrameSamples);
  for (std::size_t i = 0; i < kFrameSamples / 2; ++i) {
    const double t = (static_cast<double>(index) * 960 + static_cast<double>(i)) / 48000;
    f[2 * i] = f[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * t));
  }
  return f;
}

TEST(OpusFrames, AToneGivesPacketsOfOneFrame) {
  auto encoder = OpusFrameEncoder::create();
  ASSERT_TRUE(encoder) << encoder.error().text();
  for (int i = 0; i < 10; ++i) {
    auto packet = encode_frame(*encoder, tone_frame(i));
    ASSERT_TRUE(packet) << packet.error().text();
    ASSERT_TRUE(packet->has_value());
    // Packets of 1 or 2 bytes are held back, so a sent packet always has more than 2.
    EXPECT_GT((*packet)->size(), 2u);
    EXPECT_LE((*packet)->size(), kMaxPacket);
  }
}

// DTX makes silence nearly free; what is left of it (1 or 2 bytes) is not sent.
TEST(OpusFrames, SilenceStopsGivingPackets) {
  auto encoder = OpusFrameEncoder::create();
  ASSERT_TRUE(encoder);
  const std::vector<float> silence(kFrameSamples, 0.0f);
  int nothing = 0;
  for (int i = 0; i < 50; ++i) {
    auto packet = encode_frame(*encoder, silence);
    ASSERT_TRUE(packet);
    if (!packet->has_value()) ++nothing;
  }
  // More than 30 of 50, not all, leaving room for frames that still give packets.
  EXPECT_GT(nothing, 30);
}

TEST(OpusFrames, FramesOfAnotherSizeAreRefused) {
  auto encoder = OpusFrameEncoder::create();
  ASSERT_TRUE(encoder);
  // Zero, half, one below, one above and double the frame size.
  for (const std::size_t n : {0u, 960u, 1919u, 1921u, 3840u}) {
    const std::vector<float> samples(n);
    EXPECT_EQ(encode_frame(*encoder, samples).error().text(), fmt::format("a frame holds {} samples, not 1920", n));
  }
  // A default-constructed encoder reports the invalid-state error even for a frame of the correct
  // size.
  OpusFrameEncoder empty;
  EXPECT_EQ(encode_frame(empty, tone_frame(0)).error().text(), "opus: invalid state");
}

}  // namespace
}  // namespace zelk::audio::opus
