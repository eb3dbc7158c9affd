// The encoder thread between a real frame slot and a real frame broadcast.
#include "host/encoder.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/pictures.hpp"
#include "support/process.hpp"

namespace zelk::host {
namespace {

using media::CapturedFrame;
using media::SharedEncodedFrame;

// Frames of 0, 10, 20, 30, 40 ms at 30 frames/s: those at 0 and 40 ms pass,
// due becoming 33,333 then 66,666; fps 0 counts as 1 and 200 as 60; a frame
// long after due re-anchors on itself.
TEST(EncoderPacing, FollowsCaptureStamps) {
  struct Case {
    const char* name;
    std::uint32_t fps;
    std::vector<std::uint64_t> stamps;
    std::vector<bool> admitted;
    std::uint64_t due;
  };
  const Case cases[] = {
      {"30 fps", 30, {0, 10'000, 20'000, 30'000, 40'000}, {true, false, false, false, true}, 66'666},
      {"fps 0 is 1", 0, {0, 500'000, 999'999, 1'000'000}, {true, false, false, true}, 2'000'000},
      {"fps 200 is 60", 200, {0, 16'000, 16'666, 20'000, 33'332}, {true, false, true, false, true}, 49'998},
      {"after a pause", 30, {0, 5'000'000, 5'010'000, 5'033'333}, {true, true, false, true}, 5'066'666},
      {"a stamp before the anchor", 60, {50'000, 10'000}, {true, false}, 66'666},
  };
  for (const Case& c : cases) {
    Pacing pacing;
    for (std::size_t i = 0; i < c.stamps.size(); ++i)
      EXPECT_EQ(pacing.admit(c.stamps[i], c.fps), c.admitted[i]) << c.name << " frame " << i;
    EXPECT_EQ(pacing.due(), c.due) << c.name;
  }
  Pacing pacing;
  EXPECT_TRUE(pacing.admit(0, 30));
  EXPECT_FALSE(pacing.admit(1, 30));
  pacing.reset();
  EXPECT_TRUE(pacing.admit(2, 30));
}

// One pipeline's encoder thread with its inputs and one viewer.
class EncoderThread : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = runtime::broadcast<SharedEncodedFrame>(media::kFrameBroadcastCapacity);
    frames_ = tx;
    viewer_ = std::move(rx);
    thread_ = std::thread([this, tx = std::move(tx)]() mutable {
      end_ = run_encoder(EncoderInputs{slot_, stop_, keyframe_, std::move(tx), settings_, epoch_, nullptr, nullptr});
      ended_ = true;
    });
  }
  void TearDown() override {
    stop_->store(true);
    thread_.join();
  }

  // Puts a picture stamped `ms` milliseconds after the epoch into the slot.
  void capture(const test::Picture& p, std::uint64_t ms) {
    media::PixelBuffer buffer = pool_->take(p.bgra.size());
    std::copy(p.bgra.begin(), p.bgra.end(), buffer.data());
    media::FrameTrace trace;
    trace.marks[0] = ms * 1000;
    trace.marks[3] = 7;
    trace.frame_id = ms;
    slot_->put(CapturedFrame(trace, std::move(buffer), pool_, p.width, p.height));
  }

  // The next frame the viewer gets, waiting for it.
  SharedEncodedFrame next() {
    SharedEncodedFrame got;
    EXPECT_TRUE(test::eventually([&] {
      auto item = viewer_.try_take();
      if (!item) return false;
      if (auto* f = std::get_if<SharedEncodedFrame>(&*item)) got = *f;
      return true;
    }));
    return got;
  }

  // Captures the picture and waits until the encoder has taken it.
  SharedEncodedFrame encode(const test::Picture& p, std::uint64_t ms) {
    capture(p, ms);
    return next();
  }

  media::Epoch epoch_ = std::chrono::steady_clock::now();
  std::shared_ptr<media::FramePool> pool_ = media::FramePool::create();
  std::shared_ptr<media::FrameSlot> slot_ = std::make_shared<media::FrameSlot>();
  media::SharedFlag stop_ = media::make_flag(false);
  media::SharedFlag keyframe_ = media::make_flag(true);
  std::shared_ptr<media::StreamSettings> settings_ = std::make_shared<media::StreamSettings>();
  media::FrameSender frames_;
  media::FrameReceiver viewer_;
  std::thread thread_;
  std::atomic<bool> ended_ = false;
  EncoderEnd end_ = EncoderEnd::Stopped;
};

TEST_F(EncoderThread, PublishesKeyFramesFirstAndWhenAsked) {
  const auto first = encode(test::colour_bars(320, 240), 0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->keyframe);
  EXPECT_EQ(first->width, 320u);
  EXPECT_EQ(first->height, 240u);
  EXPECT_FALSE(first->data.empty());
  EXPECT_EQ(first->trace.frame_id, 0u);
  EXPECT_EQ(first->trace.marks[0], 0u);
  EXPECT_EQ(first->trace.marks[3], 7u);
  ASSERT_TRUE(first->trace.marks[1]);
  EXPECT_FALSE(keyframe_->load());

  EXPECT_FALSE(encode(test::colour_bars(320, 240), 100)->keyframe);
  keyframe_->store(true);
  EXPECT_TRUE(encode(test::colour_bars(320, 240), 200)->keyframe);
  EXPECT_FALSE(encode(test::colour_bars(320, 240), 300)->keyframe);
}

// A new size builds a new encoder, whose first frame is a key frame.
TEST_F(EncoderThread, ASizeChangeRebuildsTheEncoder) {
  EXPECT_TRUE(encode(test::colour_bars(192, 108), 0)->keyframe);
  EXPECT_FALSE(encode(test::colour_bars(192, 108), 100)->keyframe);
  const auto resized = encode(test::colour_bars(128, 102), 200);
  EXPECT_TRUE(resized->keyframe);
  EXPECT_EQ(resized->width, 128u);
  EXPECT_EQ(resized->height, 102u);
  // An odd size: planes of 683 x 384.
  const auto odd = encode(test::noise(1365, 767, 3), 300);
  EXPECT_TRUE(odd->keyframe);
  EXPECT_EQ(odd->width, 1365u);
}

// The rate control's bit rate reaches the encoder: noise that fills 4 Mbit/s
// shrinks to a fraction at 200 kbit/s (noise keeps a floor at the largest
// quantizer, about a third).
TEST_F(EncoderThread, ABitRateChangeApplies) {
  settings_->fps = 10;
  std::size_t high = 0;
  for (std::uint64_t i = 0; i < 10; ++i) high += encode(test::noise(320, 240, i), i * 100)->data.size();
  settings_->bitrate = 200'000;
  std::size_t low = 0;
  for (std::uint64_t i = 10; i < 30; ++i) {
    const auto f = encode(test::noise(320, 240, i), i * 100);
    if (i >= 20) low += f->data.size();
  }
  EXPECT_LT(low * 2, high) << low << " vs " << high;
}

// Frames faster than the frame rate are dropped, on capture stamps.
TEST_F(EncoderThread, PacesOnCaptureStamps) {
  settings_->fps = 10;
  EXPECT_EQ(encode(test::colour_bars(64, 64), 1000)->trace.frame_id, 1000u);
  // Before due: dropped, and its buffer is back in the pool (a frame that
  // were encoded instead would show up below).
  capture(test::colour_bars(64, 64), 1050);
  ASSERT_TRUE(test::eventually([&] { return pool_->spare() == 1; }));
  EXPECT_EQ(encode(test::colour_bars(64, 64), 1100)->trace.frame_id, 1100u);
}

// With nobody listening nothing is encoded and buffers go straight back; the
// first frame for a new listener is never held back by pacing.
TEST_F(EncoderThread, NoWorkWhileNobodyWatches) {
  EXPECT_TRUE(encode(test::colour_bars(64, 64), 0)->keyframe);
  { auto gone = std::move(viewer_); }
  capture(test::colour_bars(64, 64), 5);
  ASSERT_TRUE(test::eventually([&] { return pool_->spare() == 1; }));
  viewer_ = frames_.subscribe();
  // 6 ms is before the 60 frames/s due time the first frame set.
  const auto after = encode(test::colour_bars(64, 64), 6);
  EXPECT_EQ(after->trace.frame_id, 6u);
}

// When no encoder can be made the pipeline ends for everybody: the viewer
// sees the broadcast closed, the capture side sees the stop flag.
TEST_F(EncoderThread, AnUnavailableEncoderEndsThePipeline) {
  const test::Picture huge{"too wide", 70'000, 1, std::vector<std::uint8_t>(70'000 * 4)};
  capture(huge, 0);
  ASSERT_TRUE(test::eventually([&] { return ended_.load(); }));
  EXPECT_EQ(end_, EncoderEnd::Unavailable);
  EXPECT_TRUE(stop_->load());
  auto item = viewer_.try_take();
  ASSERT_TRUE(item);
  EXPECT_TRUE(std::holds_alternative<runtime::Closed>(*item));
  EXPECT_TRUE(std::holds_alternative<runtime::Closed>(*frames_.subscribe().try_take()));
  EXPECT_EQ(pool_->spare(), 1u);
}

// An encoder made ahead is made for the monitor its job finds when it runs;
// with no monitor, or released before the job ran, there is none and nobody
// waits for ever.
TEST(PreparedEncoder, IsMadeForTheMonitorItsJobFinds) {
  struct Case {
    std::string_view name;
    std::optional<media::DisplayOutput> found;
    bool released_first;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // of the encoder taken
  };
  const media::DisplayOutput screen{.name = "screen", .width = 64, .height = 48};
  const std::vector<Case> cases = {
      {"a monitor is found", screen, false, std::pair{64u, 48u}},
      {"no monitor is found", std::nullopt, false, std::nullopt},
      {"released before the job ran", screen, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context pool;
    std::atomic<int> looked{0};
    auto prepared = prepare_encoder(
        pool.get_executor(),
        [&]() {
          ++looked;
          return c.found;
        },
        1'000'000);
    // Not known before the job has looked.
    EXPECT_EQ(prepared->monitor(), "");
    std::weak_ptr<PreparedEncoder> watched = prepared;
    if (c.released_first) prepared.reset();
    pool.run();
    if (c.released_first) {
      EXPECT_EQ(looked.load(), 0);
      EXPECT_TRUE(watched.expired());
      continue;
    }
    EXPECT_EQ(looked.load(), 1);
    EXPECT_EQ(prepared->monitor(), c.found ? c.found->name : "");
    const auto taken = prepared->take();
    ASSERT_EQ(taken.has_value(), c.size.has_value());
    if (taken) {
      EXPECT_EQ(std::pair(taken->width(), taken->height()), *c.size);
    }
  }
}

}  // namespace
}  // namespace zelk::host
