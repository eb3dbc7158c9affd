/*
 * Runs run_capture_loop against ScriptedCapturer. Its steps return frames, failures or queued
 * cursor events, and it sets the shared stop flag when its script runs out, so each run ends by
 * itself. Loop bundles the frame slot, last shape, cursor broadcast and stepping clock that the
 * loop shares. Its default opener fails the test if the loop tries to reopen. Later tests check
 * how list_monitors chooses between duplication outputs and GDI monitors, and, in a child process,
 * what it logs.
 */
#include "capture/loop.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "capture/monitors.hpp"
#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "support/thread_clock.hpp"

namespace zelk::capture {
namespace {

using namespace std::chrono_literals;

// A capturer that plays its script, one step a call; when the script is done
// it sets the stop flag.
class ScriptedCapturer final : public Capturer {
 public:
  using Step = std::function<FrameResult(ScriptedCapturer&)>;
  ScriptedCapturer(media::SharedFlag stop, std::deque<Step> script)
      : stop_(std::move(stop)), script_(std::move(script)) {}

  std::uint32_t width() const override { return 1; }
  std::uint32_t height() const override { return 1; }
  // An empty script sets the stop flag before returning no frame, so the loop sees the flag at its
  // next check.
  FrameResult next_frame(std::chrono::steady_clock::duration) override {
    if (script_.empty()) {
      stop_->store(true);
      return std::nullopt;
    }
    auto step = std::move(script_.front());
    script_.pop_front();
    return step(*this);
  }
  // Exposes queue_cursor_event so a step can queue pointer events.
  void queue(media::CursorEvent event) { queue_cursor_event(std::move(event)); }

  std::shared_ptr<media::FramePool> pool = media::FramePool::create();
  // Counts the frames made, so each frame gets the next frame_id starting from 0.
  std::uint64_t frames = 0;

 private:
  media::SharedFlag stop_;
  std::deque<Step> script_;
};

FrameResult a_frame(ScriptedCapturer& c) {
  media::FrameTrace trace;
  trace.frame_id = c.frames++;
  // A 1x1 frame on a 4-byte buffer from the pool; the pool is passed along so the buffer can go
  // back to it.
  return media::CapturedFrame(trace, c.pool->take(4), c.pool, 1, 1);
}

// Always fails with OS code 5.
FrameResult a_failure(ScriptedCapturer&) { return fail(CaptureError::os(5, "access is denied")); }

struct Loop {
  media::SharedFlag stop = media::make_flag(false);
  std::shared_ptr<media::FrameSlot> slot = std::make_shared<media::FrameSlot>();
  std::shared_ptr<media::LastShape> last_shape = std::make_shared<media::LastShape>();
  media::CursorSender cursor;
  std::optional<media::CursorReceiver> receiver;
  test::SteppingClock clock;

  Loop() {
    // receiver is optional so a test can drop it and leave the broadcast with no listener.
    auto [tx, rx] = runtime::broadcast<media::CursorEvent>(media::kCursorBroadcastCapacity);
    cursor = std::move(tx);
    receiver.emplace(std::move(rx));
  }

  void run(std::unique_ptr<Capturer> capturer, CapturerOpener reopen = {}) {
    // Without an opener from the test, any reopen fails the test.
    if (!reopen) reopen = [](const media::DisplayOutput&, media::Epoch) -> CapturerResult {
      ADD_FAILURE() << "reopened";
      return fail(CaptureError::not_attached("x"));
    };
    // Monitor "m" is 1x1 at the origin, matching the scripted capturer's size.
    run_capture_loop({media::DisplayOutput{"m", 0, 0, 1, 1, 0, 0}, clock.now(), stop, std::move(capturer), slot,
                      last_shape, cursor},
                     clock, std::move(reopen));
  }
};

TEST(CaptureLoop, TheSlotKeepsTheNewestFrameAndTheOlderBufferGoesBack) {
  Loop loop;
  auto capturer = std::make_unique<ScriptedCapturer>(loop.stop, std::deque<ScriptedCapturer::Step>{a_frame, a_frame});
  auto pool = capturer->pool;
  loop.run(std::move(capturer));
  auto frame = loop.slot->try_take();
  ASSERT_TRUE(frame);
  // Two frames were captured, but the slot holds only the second, with id 1.
  EXPECT_EQ(frame->trace.frame_id, 1u);
  // The first frame's buffer, pushed out of the slot, is back in the pool as its one spare.
  EXPECT_EQ(pool->spare(), 1u);
}

TEST(CaptureLoop, PointerEventsGoOutInOrderAndAShapeIsKeptEvenWithoutListeners) {
  Loop loop;
  auto shape = std::make_shared<const media::CursorShape>(media::CursorShape{{1, 2, 3, 4}, 1, 1, 0, 0});
  auto step = [shape](ScriptedCapturer& c) -> FrameResult {
    c.queue(media::CursorPositionEvent{true, 1, 2});
    c.queue(media::CursorShapeEvent{shape});
    return std::nullopt;
  };
  loop.run(std::make_unique<ScriptedCapturer>(loop.stop, std::deque<ScriptedCapturer::Step>{step}));
  // The shape queued by the step is stored as the last shape.
  EXPECT_EQ(loop.last_shape->load(), shape);
  auto first = loop.receiver->try_take();
  ASSERT_TRUE(first);
  // Events come out in the order they were queued: the position before the shape.
  EXPECT_EQ(std::get<media::CursorPositionEvent>(std::get<media::CursorEvent>(*first)),
            (media::CursorPositionEvent{true, 1, 2}));
  auto second = loop.receiver->try_take();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<media::CursorShapeEvent>(std::get<media::CursorEvent>(*second)).shape, shape);

  // Nobody listening: the shape still reaches the last shape.
  Loop quiet;
  // Dropping the only receiver leaves the broadcast with no listener.
  quiet.receiver.reset();
  auto other = std::make_shared<const media::CursorShape>(media::CursorShape{{9, 9, 9, 9}, 1, 1, 0, 0});
  quiet.run(std::make_unique<ScriptedCapturer>(
      quiet.stop, std::deque<ScriptedCapturer::Step>{[other](ScriptedCapturer& c) -> FrameResult {
        c.queue(media::CursorShapeEvent{other});
        return std::nullopt;
      }}));
  EXPECT_EQ(quiet.last_shape->load(), other);
}

TEST(CaptureLoop, AFailedCapturerIsReopenedEveryHalfSecondUntilOneOpens) {
  Loop loop;
  int attempts = 0;
  auto reopen = [&](const media::DisplayOutput& monitor, media::Epoch) -> CapturerResult {
    EXPECT_EQ(monitor.name, "m");
    // Fails three times, then opens a capturer on the fourth call.
    if (++attempts < 4) return fail(CaptureError::not_attached(monitor.name));
    return std::make_unique<ScriptedCapturer>(loop.stop, std::deque<ScriptedCapturer::Step>{a_frame});
  };
  loop.run(std::make_unique<ScriptedCapturer>(loop.stop, std::deque<ScriptedCapturer::Step>{a_failure}), reopen);
  EXPECT_EQ(attempts, 4);
  // Four attempts with one 500 ms sleep between each pair make three sleeps.
  EXPECT_EQ(loop.clock.sleeps(), (std::vector<std::chrono::steady_clock::duration>{500ms, 500ms, 500ms}));
  auto frame = loop.slot->try_take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->trace.frame_id, 0u);  // the new capturer counts from 0
}

TEST(CaptureLoop, AFailureAfterTheStopEndsTheThreadWithoutReopening) {
  Loop loop;
  auto fail_after_stop = [&](ScriptedCapturer& c) -> FrameResult {
    loop.stop->store(true);
    return a_failure(c);
  };
  loop.run(std::make_unique<ScriptedCapturer>(loop.stop, std::deque<ScriptedCapturer::Step>{fail_after_stop}));
  // With the flag already set, the failure leads to no reopen and no sleep; the default opener
  // would fail the test on a reopen.
  EXPECT_TRUE(loop.clock.sleeps().empty());
}

// Sources that answer as the test says.
class FixedSources final : public MonitorSources {
 public:
  // What the duplication walk returns: a list of outputs or an error.
  Result<std::vector<media::DisplayOutput>, CaptureError> duplication;
  std::vector<media::DisplayOutput> gdi;
  explicit FixedSources(Result<std::vector<media::DisplayOutput>, CaptureError> d,
                        std::vector<media::DisplayOutput> g = {})
      : duplication(std::move(d)), gdi(std::move(g)) {}
  Result<std::vector<media::DisplayOutput>, CaptureError> duplication_outputs() override { return duplication; }
  std::vector<media::DisplayOutput> gdi_monitors() override { return gdi; }
};

TEST(CaptureMonitorList, DuplicationOutputsComeFirstAndTheScreenListStandsIn) {
  const media::DisplayOutput a{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, 0, 0};
  const media::DisplayOutput b{"\\\\.\\DISPLAY2", -1280, 0, 1280, 1024, 0, 1};
  const media::DisplayOutput g{"\\\\.\\DISPLAY1", 0, 0, 800, 600, media::kNoAdapter, 0};
  struct Case {
    const char* name;
    FixedSources sources;
    std::vector<media::DisplayOutput> expected;
    media::DesktopRect bounds;
  };
  // bounds cover all monitors: DISPLAY2 from -1280, 1280 wide, next to DISPLAY1 from 0, 1920 wide,
  // give x -1280, width 3200, and the larger height, 1080.
  Case cases[] = {
      {"duplication outputs", FixedSources(std::vector{a, b}, {g}), {a, b}, {-1280, 0, 3200, 1080}},
      {"no output attached", FixedSources(std::vector<media::DisplayOutput>{}, {g}), {g}, {0, 0, 800, 600}},
      {"duplication failed", FixedSources(fail(CaptureError::os(1, "no factory")), {g}), {g}, {0, 0, 800, 600}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = list_monitors(c.sources);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->monitors, c.expected);
    EXPECT_EQ(list->bounds, c.bounds);
  }
  FixedSources none(fail(CaptureError::os(1, "no factory")));
  auto empty = list_monitors(none);
  ASSERT_FALSE(empty);
  // With no duplication output and no GDI monitor, the error names the monitor "none attached".
  EXPECT_EQ(empty.error().text(), "monitor none attached is not attached to the desktop");
}

// The lines that listing the monitors logs, first with no output attached,
// then with a failed walk.
bool logs_only_the_failed_walk() {
  // Static, so the sink lambda, which captures nothing, can still append to it.
  static std::vector<std::string> lines;
  log::install(std::make_shared<const log::Filter>(*log::Filter::parse("info")),
               [](std::string_view l) { lines.emplace_back(l); });
  const media::DisplayOutput g{"\\\\.\\DISPLAY1", 0, 0, 800, 600, media::kNoAdapter, 0};
  FixedSources empty(std::vector<media::DisplayOutput>{}, {g});
  (void)list_monitors(empty);
  // An empty duplication list falls back to GDI without logging anything.
  const bool quiet = lines.empty();
  FixedSources failed(fail(CaptureError::os(0x887A0004, "the device is not supported")), {g});
  (void)list_monitors(failed);
  // The lines go to stderr so a failing child shows what was logged.
  for (const auto& l : lines) std::fputs(l.c_str(), stderr);
  return quiet && lines.size() == 1 &&
         lines[0].find(" INFO zelk_remote_core::capture: monitors listed through GDI "
                       "error=the device is not supported") != std::string::npos;
}

// The process-wide log can be installed once, so this runs in a child.
TEST(CaptureMonitorList, OnlyAFailedDuplicationWalkIsLogged) {
  // The child's exit code carries the result; the empty pattern accepts any stderr output.
  EXPECT_EXIT(std::exit(logs_only_the_failed_walk() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelk::capture
