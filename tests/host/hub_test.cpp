#include "host/hub.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "host/quality.hpp"
#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "support/process.hpp"
#include "support/synthetic_capturer.hpp"
#include "support/within.hpp"

namespace zelk::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

media::DisplayOutput monitor(std::string name, std::uint32_t width = 64, std::uint32_t height = 48) {
  return media::DisplayOutput{std::move(name), 0, 0, width, height, 0, 0};
}

// A hub whose monitors are painted by synthetic capturers; "broken" cannot be
// opened, and "empty" gives pictures no encoder can be made for.
struct Hub {
  Hub() {
    hub = new_media_hub(std::chrono::steady_clock::now(), [count = count](const media::DisplayOutput& m, media::Epoch epoch)
                                                              -> capture::CapturerResult {
      if (m.name == "broken") return fail(capture::CaptureError::not_attached(m.name));
      const bool empty = m.name == "empty";
      return std::make_unique<test::SyntheticCapturer>(epoch, empty ? 0 : m.width, empty ? 0 : m.height, count);
    }, rt.own_threads());
  }

  // The viewers are gone by now: their pipelines' threads end.
  ~Hub() {
    EXPECT_TRUE(test::eventually([&] { return count->alive.load() == 0 && encoders.ended(); }));
  }

  bool watch(ViewerStream& viewer, std::vector<std::uint32_t> indices) {
    const bool changed = rt.block_on(set_watched_monitors(viewer, std::move(indices)));
    for (const RateSlot& slot : viewer.slots)
      if (slot.pipeline) encoders.note(slot.pipeline->settings);
    return changed;
  }

  // The next item of the viewer's frame channel: a capture and its hand-off.
  // A channel that stays empty or closes ends the test (the throw).
  ScreenFrame next_frame(ViewerStream& viewer) {
    auto frame = test::within(
        rt, "the next frame of the viewer's channel",
        [&]() -> asio::awaitable<std::optional<ScreenFrame>> { co_return co_await viewer.frames.recv(); }());
    EXPECT_TRUE(!frame || *frame) << "the viewer's frame channel closed";
    return frame.value().value();
  }

  std::shared_ptr<test::CapturerCount> count = std::make_shared<test::CapturerCount>();
  test::EncoderThreads encoders;
  std::shared_ptr<MediaHub> hub;
  runtime::Runtime rt{{.workers = 2}};
};

const media::EncodedFrame& encoded(const ScreenFrame& item) {
  return *std::get<media::SharedEncodedFrame>(item.second);
}

TEST(MediaHub, ViewerIdsCountFromOneAndStreamsStartUnwatched) {
  Hub h;
  ViewerStream first = new_viewer_stream({monitor("a"), monitor("b")}, h.hub);
  ViewerStream second = new_viewer_stream({monitor("a")}, h.hub);
  EXPECT_EQ(first.viewer_id, 1u);
  EXPECT_EQ(second.viewer_id, 2u);
  EXPECT_EQ(first.budget, 4'000'000u);
  ASSERT_EQ(first.slots.size(), 2u);
  EXPECT_TRUE(watched_indices(first.slots).empty());
  EXPECT_FALSE(h.watch(first, {}));
}

TEST(MediaHub, TwoViewersShareOnePipelineThatFollowsTheSmallerRate) {
  Hub h;
  ViewerStream first = new_viewer_stream({monitor("a")}, h.hub);
  ViewerStream second = new_viewer_stream({monitor("a")}, h.hub);
  ASSERT_TRUE(h.watch(first, {0}));
  ASSERT_TRUE(h.watch(second, {0}));
  EXPECT_EQ(h.count->opened.load(), 1) << "the second viewer starts no capture";
  ASSERT_EQ(first.slots[0].pipeline, second.slots[0].pipeline);
  const auto settings = first.slots[0].pipeline->settings;

  first.slots[0].target = 2'000'000;
  quality::set_viewer_bitrate(first.slots[0]);
  second.slots[0].target = 500'000;
  quality::set_viewer_bitrate(second.slots[0]);
  EXPECT_EQ(settings->bitrate_now(), 500'000u);
  EXPECT_EQ(settings->fps_now(), 15u);

  ASSERT_TRUE(h.watch(second, {}));
  EXPECT_EQ(settings->bitrate_now(), 2'000'000u);
  EXPECT_EQ(settings->fps_now(), 60u);
  EXPECT_EQ(h.count->alive.load(), 1) << "the first viewer still watches";

  // Both viewers' frames are the same frame, never a copy.
  ASSERT_TRUE(h.watch(second, {0}));
  for (int n = 0; n < 3; ++n) {
    const ScreenFrame a = h.next_frame(first);
    const ScreenFrame b = h.next_frame(second);
    if (std::get<media::SharedEncodedFrame>(a.second) == std::get<media::SharedEncodedFrame>(b.second)) return;
  }
  ADD_FAILURE() << "no frame reached both viewers as one shared frame";
}

TEST(MediaHub, LastReleaseStopsThePipelineAndWatchingAgainStartsWithAKeyFrame) {
  Hub h;
  ViewerStream viewer = new_viewer_stream({monitor("a")}, h.hub);
  ASSERT_TRUE(h.watch(viewer, {0}));
  const ScreenFrame first = h.next_frame(viewer);
  EXPECT_EQ(first.first, 0u);
  EXPECT_TRUE(encoded(first).keyframe);
  const media::SharedFlag stop = viewer.slots[0].pipeline->stop;

  ASSERT_TRUE(h.watch(viewer, {}));
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(test::eventually([&] { return h.count->alive.load() == 0; })) << "the capture thread ended";

  // Frames of the old pipeline may still wait in the channel.
  while (viewer.frames.try_recv()) {
  }
  ASSERT_TRUE(h.watch(viewer, {0}));
  EXPECT_EQ(h.count->opened.load(), 2);
  const ScreenFrame again = h.next_frame(viewer);
  EXPECT_TRUE(encoded(again).keyframe);
  EXPECT_EQ(encoded(again).width, 64u);
}

TEST(MediaHub, ViewerThatStopsReadingLosesFramesWithoutSlowingAnother) {
  Hub h;
  ViewerStream reading = new_viewer_stream({monitor("a")}, h.hub);
  ViewerStream stalled = new_viewer_stream({monitor("a")}, h.hub);
  ASSERT_TRUE(h.watch(stalled, {0}));
  ASSERT_TRUE(h.watch(reading, {0}));
  std::uint64_t last_id = 0;
  for (int n = 0; n < 40; ++n) {
    const ScreenFrame item = h.next_frame(reading);
    if (n > 0) {
      EXPECT_GT(encoded(item).trace.frame_id, last_id);
    }
    last_id = encoded(item).trace.frame_id;
  }
  // The stalled viewer's channel filled up and stayed full meanwhile.
  std::size_t held = 0;
  while (held < 100 && stalled.frames.try_recv()) ++held;
  EXPECT_GE(held, kViewerFrameCapacity);
  EXPECT_LT(held, 40u);
}

TEST(MediaHub, WatchingAScreenAgainForwardsEachFrameOnce) {
  Hub h;
  ViewerStream other = new_viewer_stream({monitor("a")}, h.hub);  // keeps the pipeline alive
  ViewerStream viewer = new_viewer_stream({monitor("a")}, h.hub);
  ASSERT_TRUE(h.watch(other, {0}));
  ASSERT_TRUE(h.watch(viewer, {0}));
  ASSERT_TRUE(h.watch(viewer, {}));
  ASSERT_TRUE(h.watch(viewer, {0}));
  EXPECT_EQ(h.count->opened.load(), 1);
  while (viewer.frames.try_recv()) {
  }
  std::uint64_t last_id = 0;
  for (int n = 0; n < 20; ++n) {
    const ScreenFrame item = h.next_frame(viewer);
    if (n > 0) {
      EXPECT_GT(encoded(item).trace.frame_id, last_id) << "a frame came twice";
    }
    last_id = encoded(item).trace.frame_id;
  }
}

TEST(MediaHub, ListsChooseScreensByIndex) {
  Hub h;
  ViewerStream viewer = new_viewer_stream({monitor("a", 1920, 1080), monitor("b", 1280, 1024)}, h.hub);
  EXPECT_TRUE(h.watch(viewer, {0, 0, 7}));
  EXPECT_EQ(watched_indices(viewer.slots), std::vector<std::uint32_t>{0});
  EXPECT_EQ(viewer.slots[0].target, 4'000'000u);

  EXPECT_TRUE(h.watch(viewer, {1, 0}));
  EXPECT_EQ(watched_indices(viewer.slots), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(viewer.slots[0].target, 2'450'832u);
  EXPECT_EQ(viewer.slots[1].target, 1'549'164u);

  // The same selection again changes nothing, not even the rate state.
  viewer.slots[0].target = 777'777;
  EXPECT_FALSE(h.watch(viewer, {0, 1}));
  EXPECT_EQ(viewer.slots[0].target, 777'777u);
}

TEST(MediaHub, DroppingAViewerReleasesItsPipelines) {
  Hub h;
  auto viewer = std::make_unique<ViewerStream>(new_viewer_stream({monitor("a"), monitor("b")}, h.hub));
  ASSERT_TRUE(h.watch(*viewer, {0, 1}));
  EXPECT_EQ(h.count->alive.load(), 2);
  viewer.reset();
  EXPECT_TRUE(test::eventually([&] { return h.count->alive.load() == 0; }));
}

// An encoder made ahead goes to the first pipeline when it is for that
// pipeline's monitor; either way the hub holds it no longer.
TEST(MediaHub, AnEncoderMadeAheadGoesOnlyToItsMonitorsFirstPipeline) {
  for (const std::string made_for : {"a", "b"}) {
    SCOPED_TRACE(made_for);
    Hub h;
    boost::asio::io_context pool;
    h.hub->prepared = prepare_encoder(
        pool.get_executor(), [m = monitor(made_for)]() -> std::optional<media::DisplayOutput> { return m; }, 1'000'000);
    pool.run();
    const std::weak_ptr<PreparedEncoder> prepared = h.hub->prepared;
    ViewerStream viewer = new_viewer_stream({monitor("a")}, h.hub);
    ASSERT_TRUE(h.watch(viewer, {0}));
    EXPECT_EQ(h.hub->prepared, nullptr);
    // Taken by the encoder thread, or dropped at once.
    EXPECT_TRUE(test::eventually([&] { return prepared.expired(); }));
    EXPECT_TRUE(h.next_frame(viewer).second.index() == 0);
  }
}

// A runtime stopped while screens are watched (the agent's stop signal, the
// desktop past its quit deadline) never resumes the viewers that would
// release the pipelines: its stop ends their threads, and its join waits for
// them, so that none is left running while the process exits.
TEST(MediaHub, ARuntimeStoppedMidStreamHasEndedThePipelinesThreadsWhenItsJoinReturns) {
  Hub h;
  ViewerStream viewer = new_viewer_stream({monitor("a"), monitor("b")}, h.hub);
  ASSERT_TRUE(h.watch(viewer, {0, 1}));
  (void)h.next_frame(viewer);
  h.rt.stop();
  h.rt.join();
  EXPECT_EQ(h.count->alive.load(), 0) << "a capture thread still ran";
  // The pipelines' settings outlive only an encoder thread that still runs.
  viewer = ViewerStream{};
  EXPECT_TRUE(h.encoders.ended()) << "an encoder thread still ran";
}

TEST(MediaHub, FailedEncoderEndsTheViewersWaitWithTheNews) {
  Hub h;
  ViewerStream viewer = new_viewer_stream({monitor("empty")}, h.hub);
  ASSERT_TRUE(h.watch(viewer, {0}));
  const ScreenFrame item = h.next_frame(viewer);
  EXPECT_EQ(item.first, 0u);
  EXPECT_TRUE(std::holds_alternative<EncoderFailed>(item.second));
}

TEST(ForwardFrames, FallingBehindResumesWithTheOlderHeldFrameAndAsksForAKeyFrame) {
  runtime::Runtime rt{{.workers = 1}};
  auto [broadcast, receiver] = runtime::broadcast<media::SharedEncodedFrame>(media::kFrameBroadcastCapacity);
  auto [to, from] = runtime::bounded_channel<ScreenFrame>(kViewerFrameCapacity);
  std::vector<media::SharedEncodedFrame> sent;
  for (std::uint64_t n = 0; n < 4; ++n) {
    media::EncodedFrame frame;
    frame.trace.frame_id = n;
    sent.push_back(std::make_shared<const media::EncodedFrame>(std::move(frame)));
    broadcast.send(sent.back());
  }
  broadcast.close();  // the forwarder then ends once it has passed on what is held
  auto keyframe = media::make_flag(false);
  rt.block_on(forward_frames(std::move(receiver), to, 3, keyframe, media::make_flag(false), media::make_flag(true)));
  EXPECT_TRUE(keyframe->load());
  std::vector<std::uint64_t> ids;
  while (auto item = from.try_recv()) {
    EXPECT_EQ(item->first, 3u);
    ids.push_back(std::get<media::SharedEncodedFrame>(item->second)->trace.frame_id);
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 3}));
}

TEST(ForwardFrames, EndsWhenTheViewerIsGone) {
  runtime::Runtime rt{{.workers = 1}};
  auto [broadcast, receiver] = runtime::broadcast<media::SharedEncodedFrame>(2);
  auto [to, from] = runtime::bounded_channel<ScreenFrame>(kViewerFrameCapacity);
  auto keyframe = media::make_flag(false);
  broadcast.send(std::make_shared<const media::EncodedFrame>());
  { auto gone = std::move(from); }
  rt.block_on(forward_frames(std::move(receiver), to, 0, keyframe, media::make_flag(false), media::make_flag(true)));
  EXPECT_FALSE(keyframe->load());
}

// The line the hub logs for a monitor it cannot capture, with the slots left
// as they were: checked in a child, since the process log is installed once.
bool logs_monitor_not_captured() {
  static std::vector<std::string> lines;
  log::install(std::make_shared<const log::Filter>(*log::Filter::parse("warn")),
               [](std::string_view l) { lines.emplace_back(l); });
  Hub h;
  ViewerStream viewer = new_viewer_stream({monitor("broken"), monitor("a")}, h.hub);
  const bool changed = h.watch(viewer, {0, 1});
  for (const auto& l : lines) std::fputs(l.c_str(), stderr);
  return changed && watched_indices(viewer.slots) == std::vector<std::uint32_t>{1} &&
         viewer.slots[1].target == 4'000'000 && lines.size() == 1 &&
         lines[0].find(" WARN zelk_remote_core::host: monitor not captured error=monitor broken is not attached to "
                       "the desktop index=0") != std::string::npos;
}

TEST(MediaHub, MonitorThatCannotBeCapturedStaysUnwatchedAndIsLogged) {
  EXPECT_EXIT(std::exit(logs_monitor_not_captured() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelk::host
