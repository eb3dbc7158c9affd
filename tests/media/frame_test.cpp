/*
 * Tests the frame memory types, a saturating time difference and the union of monitor rectangles.
 * FramePool hands out PixelBuffers and keeps up to kMaxSpare returned ones for reuse. A
 * CapturedFrame that holds a pool sends its buffer back when it is destroyed. FrameSlot keeps only
 * the newest frame and returns the buffer of any frame it replaces.
 */
#include "media/frame.hpp"

#include <chrono>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "media/display.hpp"

namespace zelk::media {
namespace {

using namespace std::chrono_literals;

// Builds a 2×2 BGRA frame (16 bytes) filled with one byte value. It keeps the pool so that its
// buffer goes back there when the frame dies.
CapturedFrame frame_from(const std::shared_ptr<FramePool>& pool, std::uint64_t id, std::uint8_t fill) {
  auto buffer = pool->take(2 * 2 * 4);
  std::memset(buffer.data(), fill, buffer.size());
  FrameTrace trace;
  trace.frame_id = id;
  return CapturedFrame(trace, std::move(buffer), pool, 2, 2);
}

TEST(MediaFramePool, ABufferComesBackWhenItsFrameIsDroppedAndIsTakenAgain) {
  auto pool = FramePool::create();
  const std::uint8_t* first = nullptr;
  {
    auto frame = frame_from(pool, 0, 7);
    first = frame.pixels().data();
    EXPECT_EQ(pool->spare(), 0u);
  }
  // The frame's destructor returned its buffer, so one spare now waits.
  EXPECT_EQ(pool->spare(), 1u);
  auto again = pool->take(16);
  // take reuses the spare buffer's memory rather than allocating again.
  EXPECT_EQ(again.data(), first);
  EXPECT_EQ(again.size(), 16u);
}

TEST(MediaFramePool, KeepsAtMostFourSpareBuffers) {
  auto pool = FramePool::create();
  std::vector<PixelBuffer> held;
  // Six buffers are given back, but the pool stops keeping them at kMaxSpare and lets the rest go.
  for (int i = 0; i < 6; ++i) held.push_back(pool->take(64));
  for (auto& b : held) pool->give_back(std::move(b));
  EXPECT_EQ(pool->spare(), FramePool::kMaxSpare);
}

TEST(MediaPixelBuffer, ResettingKeepsTheMemoryWhenItIsLargeEnough) {
  PixelBuffer buffer;
  buffer.reset(100);
  auto* memory = buffer.data();
  // Shrinking keeps the same memory. Growing may reallocate but leaves capacity at least the new
  // size.
  buffer.reset(40);
  EXPECT_EQ(buffer.size(), 40u);
  EXPECT_EQ(buffer.data(), memory);
  buffer.reset(200);
  EXPECT_EQ(buffer.size(), 200u);
  EXPECT_GE(buffer.capacity(), 200u);
}

TEST(MediaFrameSlot, HoldsOnlyTheNewestFrameAndReturnsTheOlderBuffer) {
  auto pool = FramePool::create();
  FrameSlot slot;
  slot.put(frame_from(pool, 0, 1));
  // The second put displaced the first frame, whose buffer went back to the pool.
  slot.put(frame_from(pool, 1, 2));
  EXPECT_EQ(pool->spare(), 1u);
  auto taken = slot.take(0ms);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->trace.frame_id, 1u);
  EXPECT_EQ(taken->pixels()[0], 2);
  // After the single frame is taken the slot is empty, and take with a timeout gives up empty once
  // the wait ends.
  EXPECT_FALSE(slot.try_take());
  EXPECT_FALSE(slot.take(1ms));
}

TEST(MediaEpoch, MicrosecondsSinceTheEpochSaturate) {
  const auto epoch = std::chrono::steady_clock::time_point{} + 10s;
  EXPECT_EQ(micros_since(epoch, epoch + 1500us), 1500u);
  // A time earlier than the epoch gives 0 instead of wrapping around.
  EXPECT_EQ(micros_since(epoch, epoch - 1s), 0u);
  // The widest span of the clock, taken without overflowing on the way.
  EXPECT_EQ(micros_since(std::chrono::steady_clock::time_point::min(), std::chrono::steady_clock::time_point::max()),
            18'446'744'073'709'551u);
}

TEST(MediaDisplay, TheBoundingRectangleHoldsEveryMonitor) {
  const std::vector<DisplayOutput> two{{"A", 0, 0, 1920, 1080, 0, 0}, {"B", -1280, 0, 1280, 1024, 0, 1}};
  // A spans 0 to 1920 and B spans -1280 to 0, so the union starts at -1280 with width 3200. The
  // height is the taller monitor's 1080.
  EXPECT_EQ(bounding_rect(two), (DesktopRect{-1280, 0, 3200, 1080}));
  const std::vector<DisplayOutput> huge{{"A", std::numeric_limits<std::int32_t>::min(), 0, 0xFFFFFFFF, 10, 0, 0},
                                        {"B", 0x7FFFFFFF, 0, 0xFFFFFFFF, 10, 0, 1}};
  // The union here is wider than 32 bits can hold, and the expected width is 0 while the height is
  // unaffected.
  EXPECT_EQ(bounding_rect(huge).width, 0u);
  EXPECT_EQ(bounding_rect(huge).height, 10u);
}

}  // namespace
}  // namespace zelk::media
