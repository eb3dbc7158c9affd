/*
 * Tests the host's rate control, which splits a bit budget among watched screens by area and then
 * moves each slot's cap and target. split_budget_by_area and activate set a slot's share and reset
 * its rates. tick and apply_feedback then move cap and target from the bytes sent, the bandwidth
 * estimates, loss reports and key-frame requests. After each change the pipeline's shared settings
 * carry the new bitrate and the frame rate profile_fps picks for it. When several viewers share
 * one pipeline, those settings follow the slowest viewer.
 */
#include "host/quality.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::quality {
namespace {

using namespace std::chrono_literals;
using host::RateSlot;

// A fixed start time, so that every tick and feedback is given an exact offset and no test reads a
// real clock.
const TimePoint kStart = TimePoint(100s);

// Only the size matters to the area split; every other field keeps its default.
media::DisplayOutput screen(std::uint32_t width, std::uint32_t height) {
  media::DisplayOutput out;
  out.width = width;
  out.height = height;
  return out;
}

// An active slot of viewer `viewer` on `pipeline`, at `rate` everywhere.
RateSlot active_slot(std::shared_ptr<host::MonitorPipeline> pipeline, std::uint64_t viewer = 1,
                     std::uint32_t rate = 4'000'000) {
  // max, cap and target all start equal, so any later difference shows which rule moved them.
  RateSlot slot;
  slot.last_tick = kStart;
  slot.max = slot.cap = slot.target = rate;
  slot.pipeline = std::move(pipeline);
  slot.viewer_id = viewer;
  slot.share = kWholeShare;
  return slot;
}

// The key-frame flag starts clear, so a test can tell that a reset or a request set it.
std::shared_ptr<host::MonitorPipeline> a_pipeline() {
  auto pipeline = std::make_shared<host::MonitorPipeline>();
  pipeline->keyframe->store(false);
  return pipeline;
}

// Shares are parts per million of the active screens' total area, rounded down. For example,
// 1920x1080 is 2,073,600 of 3,384,320 pixels, so 612,708. Rates are share times the budget, so
// 2,450,832 with the 4,000,000 that these rates imply, but never below a floor of 200,000.
// Inactive screens add no area, and rounding down plus the floor can make the rates add up to more
// than the budget.
TEST(RateSplit, BudgetIsDividedByAreaWithTheFloor) {
  struct Case {
    const char* name;
    std::vector<media::DisplayOutput> screens;
    std::vector<bool> active;
    std::vector<std::uint64_t> shares;
    std::vector<std::uint32_t> rates;
  };
  const std::vector<Case> cases = {
      {"1080p beside 1280x1024", {screen(1920, 1080), screen(1280, 1024)}, {true, true}, {612'708, 387'291},
       {2'450'832, 1'549'164}},
      {"one watched screen takes the whole budget", {screen(1920, 1080), screen(1280, 1024)}, {false, true},
       {0, 1'000'000}, {0, 4'000'000}},
      {"a tiny screen starts at the floor", {screen(3840, 2160), screen(64, 64)}, {true, true}, {999'506, 493},
       {3'998'024, 200'000}},
      {"screens of no area share nothing", {screen(0, 0)}, {true}, {0}, {200'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<host::MonitorPipeline>> pipelines;
    std::vector<RateSlot> slots(c.screens.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      pipelines.push_back(a_pipeline());
      // Rate 1 is a placeholder that the split must overwrite; slots left inactive stay default
      // RateSlot values.
      if (c.active[i]) slots[i] = active_slot(pipelines[i], 7, 1);
    }
    // The time given here becomes each reset slot's last_tick, which the loop below checks.
    split_budget_by_area(slots, c.screens, media::kBudgetBitrate, kStart + 5s);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!c.active[i]) {
        EXPECT_FALSE(slots[i].active());
        EXPECT_FALSE(pipelines[i]->keyframe->load());
        continue;
      }
      EXPECT_EQ(slots[i].share, c.shares[i]) << i;
      EXPECT_EQ(slots[i].max, c.rates[i]) << i;
      EXPECT_EQ(slots[i].cap, c.rates[i]) << i;
      EXPECT_EQ(slots[i].target, c.rates[i]) << i;
      EXPECT_EQ(slots[i].estimate, 0u);
      EXPECT_EQ(slots[i].last_tick, kStart + 5s);
      EXPECT_TRUE(pipelines[i]->keyframe->load()) << "a reset asks for a key frame";
      EXPECT_EQ(pipelines[i]->settings->bitrate_now(), c.rates[i]);
      EXPECT_EQ(pipelines[i]->settings->fps_now(), profile_fps(c.rates[i]));
    }
  }
}

// Thresholds are inclusive: 1,500,000 and up gives 60 fps, 600,000 and up gives 30 fps, and
// anything lower, down to 0, gives 15 fps.
TEST(RateSplit, FramesPerSecondFollowTheTargetProfile) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {4'000'000, 60}, {1'500'000, 60}, {1'499'999, 30}, {600'000, 30}, {599'999, 15}, {200'000, 15}, {0, 15}};
  for (const auto& [target, fps] : cases) EXPECT_EQ(profile_fps(target), fps) << target;
}

// activate recomputes the rates from the share alone, so the earlier target of 300,000 is
// discarded. It clears the old estimate, the measurement and the loss-cut time, and it takes each
// slot's starting byte count from the entry at the slot's index.
TEST(RateActivation, StartOfARunResetsToTheShareAndReadsTheByteCounts) {
  auto pipeline = a_pipeline();
  std::vector<RateSlot> slots = {active_slot(pipeline), RateSlot{}};
  slots[0].share = 612'708;
  slots[0].target = 300'000;
  slots[0].estimate = 123;
  slots[0].measured = 5;
  slots[0].last_loss_cut = kStart;
  const std::vector<std::uint64_t> bytes = {777, 888};
  activate(slots, media::kBudgetBitrate, bytes, kStart + 2s);
  EXPECT_EQ(slots[0].target, 2'450'832u);
  EXPECT_EQ(slots[0].cap, 2'450'832u);
  EXPECT_EQ(slots[0].max, 2'450'832u);
  EXPECT_EQ(slots[0].estimate, 0u);
  EXPECT_EQ(slots[0].measured, 0u);
  EXPECT_EQ(slots[0].bytes_at_last_tick, 777u);
  EXPECT_FALSE(slots[0].last_loss_cut);
  EXPECT_TRUE(pipeline->keyframe->load());
  EXPECT_FALSE(slots[1].active());

  // The byte list has one entry, so slot 1 has no entry and starts from 0.
  std::vector<RateSlot> beyond_tracks = {RateSlot{}, active_slot(pipeline)};
  activate(beyond_tracks, media::kBudgetBitrate, std::vector<std::uint64_t>{1}, kStart);
  EXPECT_EQ(beyond_tracks[1].bytes_at_last_tick, 0u) << "a slot without a track counts 0 bytes";
}

// One slot through a sequence of ticks and feedback, with the fields expected
// after each step.
struct Step {
  // A tick uses only bytes, and feedback uses only feedback; cap, target and fps are the values
  // expected after the step.
  enum Kind { Tick, Feedback } kind;
  std::chrono::milliseconds at;  // after kStart
  quality::Feedback feedback{};
  std::uint64_t bytes = 0;  // the track's byte count, for a tick
  std::uint32_t cap = 0;
  std::uint32_t target = 0;
  std::uint32_t fps = 0;
};

// The slot's measured rate, estimate and target before the first step; a zero estimate stands for
// none yet since activation.
struct Walk {
  const char* name;
  std::uint32_t measured;
  std::uint32_t estimate;
  std::uint32_t target;
  std::vector<Step> steps;
};

// Congestion means an estimate under 95% of the measured rate; it caps at 90% of that estimate. A
// later estimate above that line restores the cap to max. Growth is linear in elapsed time at 8%
// per second, so 1,000,000 becomes 1,040,000 after 500 ms and then 1,206,400 after 2 s more. A
// loss of at least 13/256 cuts the target to 70%, unless a cut happened less than a second
// earlier. Every result clamps between the floor and the cap.
TEST(RateRules, TicksAndFeedbackMoveCapAndTarget) {
  const std::vector<Walk> walks = {
      {"congestion caps at 90 % of the estimate, then the cap returns and the target grows 8 % a second",
       3'000'000,
       4'000'000,
       4'000'000,
       {
           {Step::Feedback, 0ms, Bandwidth{1'000'000}, 0, 900'000, 900'000, 30},
           {Step::Feedback, 10ms, Bandwidth{5'000'000}, 0, 4'000'000, 900'000, 30},
           {Step::Tick, 1000ms, {}, 0, 4'000'000, 972'000, 30},
       }},
      {"a low estimate under congestion clamps at the floor", 3'000'000, 4'000'000, 4'000'000,
       {{Step::Feedback, 0ms, Bandwidth{200'000}, 0, 200'000, 200'000, 15}}},
      {"an estimate of 222,222 still gives the floor", 3'000'000, 4'000'000, 4'000'000,
       {{Step::Feedback, 0ms, Bandwidth{222'222}, 0, 200'000, 200'000, 15}}},
      {"the first estimate after activation is never congestion", 3'000'000, 0, 4'000'000,
       {{Step::Feedback, 0ms, Bandwidth{1'000'000}, 0, 4'000'000, 4'000'000, 60}}},
      {"an estimate above 95 % of the measured rate is no congestion", 1'000'000, 4'000'000, 4'000'000,
       {{Step::Feedback, 0ms, Bandwidth{960'000}, 0, 4'000'000, 4'000'000, 60}}},
      {"loss below 13/256 changes nothing", 0, 0, 1'000'000,
       {{Step::Feedback, 0ms, Loss{12}, 0, 4'000'000, 1'000'000, 30}}},
      {"heavy loss cuts to 70 % at most once a second", 0, 0, 1'000'000,
       {
           {Step::Feedback, 0ms, Loss{13}, 0, 4'000'000, 700'000, 30},
           {Step::Feedback, 400ms, Loss{200}, 0, 4'000'000, 700'000, 30},
           {Step::Feedback, 1000ms, Loss{13}, 0, 4'000'000, 490'000, 15},
       }},
      {"a loss cut stops at the floor", 0, 0, 250'000, {{Step::Feedback, 0ms, Loss{255}, 0, 4'000'000, 200'000, 15}}},
      {"a tick measures the bytes sent and grows by the elapsed time", 0, 0, 1'000'000,
       {
           {Step::Tick, 500ms, {}, 125'000, 4'000'000, 1'040'000, 30},
           {Step::Tick, 2500ms, {}, 250'000, 4'000'000, 1'206'400, 30},
       }},
      {"growth stops at the cap", 0, 0, 3'900'000, {{Step::Tick, 1000ms, {}, 0, 4'000'000, 4'000'000, 60}}},
      {"a clock read before the last tick grows nothing", 0, 0, 1'000'000,
       {{Step::Tick, -5ms, {}, 0, 4'000'000, 1'000'000, 30}}},
  };
  for (const Walk& walk : walks) {
    SCOPED_TRACE(walk.name);
    auto pipeline = a_pipeline();
    std::vector<RateSlot> slots = {active_slot(pipeline)};
    slots[0].measured = walk.measured;
    slots[0].estimate = walk.estimate;
    slots[0].target = walk.target;
    for (const Step& step : walk.steps) {
      if (step.kind == Step::Tick) {
        tick(slots[0], step.bytes, kStart + step.at);
      } else {
        EXPECT_TRUE(apply_feedback(slots, 0, step.feedback, kStart + step.at));
      }
      EXPECT_EQ(slots[0].cap, step.cap) << feedback_text(step.feedback) << " at " << step.at.count();
      EXPECT_EQ(slots[0].target, step.target) << feedback_text(step.feedback) << " at " << step.at.count();
      // The pipeline settings follow the target after each step, including steps that change
      // nothing.
      EXPECT_EQ(pipeline->settings->bitrate_now(), step.target);
      EXPECT_EQ(pipeline->settings->fps_now(), step.fps);
    }
  }
}

// The measurement is bits per second over the one second since the last tick: 1,000 bytes gives
// 8,000. (2^29 - 1) bytes gives 2^32 - 8, and 2^29 bytes would reach 2^32, so the result stops at
// the 32-bit maximum.
TEST(RateRules, MeasuredRateSaturatesAtTwoToTheTwentyNineBytes) {
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> cases = {
      {0, 1'000, 8'000},
      {0, (std::uint64_t{1} << 29) - 1, 4'294'967'288u},
      {0, std::uint64_t{1} << 29, 4'294'967'295u},
      {10, 4, 4'294'967'295u},  // a counter that went back wraps to a huge difference
  };
  for (const auto& [before, now, measured] : cases) {
    RateSlot slot = active_slot(a_pipeline());
    slot.bytes_at_last_tick = before;
    tick(slot, now, kStart + 1s);
    EXPECT_EQ(slot.measured, measured) << before << " -> " << now;
    EXPECT_EQ(slot.bytes_at_last_tick, now);
  }
}

// Two hundred years at 8% a second would overflow any width, yet the target stays at the largest
// value instead of wrapping.
TEST(RateRules, GrowthSaturatesAtTheLargestRate) {
  RateSlot slot = active_slot(a_pipeline(), 1, 4'294'967'295u);
  tick(slot, 0, kStart + std::chrono::hours(24 * 365 * 200));
  EXPECT_EQ(slot.target, 4'294'967'295u);
}

// Keyframe and Loss affect only the named slot and return false for an inactive or out-of-range
// index. Bandwidth is split by share among all active slots, whichever slot carried it: 2,000,000
// at 500,000 per million gives each slot 1,000,000. That is under 95% of 4,000,000 measured, so
// each cap drops to 900,000.
TEST(RateRules, FeedbackForAnUnwatchedScreenIsDroppedButBandwidthReachesEverySlot) {
  auto first = a_pipeline();
  auto second = a_pipeline();
  std::vector<RateSlot> slots = {active_slot(first), RateSlot{}, active_slot(second)};
  slots[0].share = 500'000;
  slots[2].share = 500'000;
  slots[0].measured = slots[2].measured = 4'000'000;
  slots[0].estimate = slots[2].estimate = 2'000'000;

  EXPECT_FALSE(apply_feedback(slots, 1, Keyframe{}, kStart));
  EXPECT_FALSE(apply_feedback(slots, 9, Loss{255}, kStart));
  EXPECT_FALSE(first->keyframe->load());
  EXPECT_EQ(slots[0].target, 4'000'000u);

  // Carried by screen 1's RTCP, yet applied to both watched screens.
  EXPECT_TRUE(apply_feedback(slots, 1, Bandwidth{2'000'000}, kStart));
  EXPECT_EQ(slots[0].estimate, 1'000'000u);
  EXPECT_EQ(slots[0].cap, 900'000u);
  EXPECT_EQ(slots[2].cap, 900'000u);

  EXPECT_TRUE(apply_feedback(slots, 2, Keyframe{}, kStart));
  EXPECT_TRUE(second->keyframe->load());
  EXPECT_FALSE(first->keyframe->load());

  // With no active slot, even a bandwidth estimate has nowhere to go and reports false.
  std::vector<RateSlot> none(2);
  EXPECT_FALSE(apply_feedback(none, 0, Bandwidth{1}, kStart));
}

// The settings take the lowest bitrate among the viewers on the pipeline. Removing a viewer brings
// back the lowest of the rest, removing an absent one changes nothing, and removing the last keeps
// the last values.
TEST(RateSettings, PipelineFollowsTheSmallestViewerAndKeepsItsLastValuesWhenEmpty) {
  auto pipeline = a_pipeline();
  RateSlot fast = active_slot(pipeline, 1, 2'000'000);
  RateSlot slow = active_slot(pipeline, 2, 500'000);
  set_viewer_bitrate(fast);
  EXPECT_EQ(pipeline->settings->bitrate_now(), 2'000'000u);
  EXPECT_EQ(pipeline->settings->fps_now(), 60u);
  set_viewer_bitrate(slow);
  EXPECT_EQ(pipeline->settings->bitrate_now(), 500'000u);
  EXPECT_EQ(pipeline->settings->fps_now(), 15u);
  remove_viewer(*pipeline->settings, 2);
  EXPECT_EQ(pipeline->settings->bitrate_now(), 2'000'000u);
  EXPECT_EQ(pipeline->settings->fps_now(), 60u);
  remove_viewer(*pipeline->settings, 1);
  remove_viewer(*pipeline->settings, 1);
  EXPECT_TRUE(pipeline->settings->viewers.empty());
  EXPECT_EQ(pipeline->settings->bitrate_now(), 2'000'000u);
  EXPECT_EQ(pipeline->settings->fps_now(), 60u);
}

// Variants with a value print it in parentheses; Keyframe prints its name alone.
TEST(RateFeedback, DebugTextNamesTheVariantAndItsValue) {
  EXPECT_EQ(feedback_text(Keyframe{}), "Keyframe");
  EXPECT_EQ(feedback_text(Bandwidth{1'000'000}), "Bandwidth(1000000)");
  EXPECT_EQ(feedback_text(Loss{13}), "Loss(13)");
}

}  // namespace
}  // namespace zelk::quality
