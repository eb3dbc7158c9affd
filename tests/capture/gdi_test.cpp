/*
 * Drives GdiCapturer through a scripted ScreenPort and a stepping clock. A still screen yields one
 * frame and then nothing, while the grab pace drops from one every 40 ms to one every 100 ms.
 * Failing grabs are retried for 30 s before the error is returned, and the pointer's shape and
 * position are sent only when they change. The last test checks that open refuses a monitor with
 * no height. open_monitor keeps a raw pointer to the screen it hands over, so tests can script it
 * afterwards.
 */
#include "capture/gdi.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "support/thread_clock.hpp"

namespace zelk::capture::gdi {
namespace {

using namespace std::chrono_literals;

// No desktop switch ever happens here.
class OneDesktop final : public DesktopPort {
 public:
  // Always the same handle and name, so the capturer never sees a desktop change.
  Result<Handle, CaptureError> open_input_desktop() override { return 1; }
  Result<std::string, CaptureError> desktop_name(Handle) override { return std::string("Default"); }
  Result<void, CaptureError> set_thread_desktop(Handle) override { return {}; }
  void close_desktop(Handle) override {}
};

// A screen whose picture, pointer and failures the test sets.
class ScriptedScreen final : public ScreenPort {
 public:
  // The bitmap that bits() returns; create_dib sizes it to width*height*4 bytes.
  std::vector<std::uint8_t> picture;
  // When true, both create_dib and grab fail, each with its own error text.
  bool failing = false;
  int grabs = 0;
  int dibs = 0;
  std::optional<CursorInfo> cursor;
  std::optional<IconBits> icon;
  int icon_reads = 0;

  Result<void, CaptureError> create_dib(std::uint32_t width, std::uint32_t height) override {
    ++dibs;
    if (failing) return fail(CaptureError::os(8, "not enough memory"));
    picture.resize(std::size_t{width} * height * 4);
    return {};
  }
  Result<void, CaptureError> grab(std::int32_t, std::int32_t, std::uint32_t, std::uint32_t) override {
    ++grabs;
    if (failing) return fail(CaptureError::os(6, "the handle is invalid"));
    return {};
  }
  std::span<const std::uint8_t> bits() const override { return picture; }
  std::optional<CursorInfo> cursor_info() override { return cursor; }
  // Counts reads so a test can see when the icon is asked for again.
  std::optional<IconBits> icon_bits(std::uintptr_t) override {
    ++icon_reads;
    return icon;
  }
};

class CaptureGdi : public ::testing::Test {
 protected:
  // The default monitor is 8x4 pixels with its corner at desktop position (100, 50).
  std::unique_ptr<Capturer> open_monitor(media::DisplayOutput monitor = {"screen", 100, 50, 8, 4, 0, 0}) {
    auto port = std::make_unique<ScriptedScreen>();
    screen_ = port.get();
    auto opened = std::make_unique<GdiCapturer>(std::move(port), monitor, clock_.now(), clock_, desktops_);
    // Replaces whatever create_dib set up with an all-zero picture of the monitor's size.
    screen_->picture.assign(std::size_t{monitor.width} * monitor.height * 4, 0);
    return opened;
  }

  test::SteppingClock clock_;
  OneDesktop desktops_;
  ScriptedScreen* screen_ = nullptr;
};

TEST_F(CaptureGdi, AStillScreenGivesOneFrameThenNothingAndSlowsToTenGrabsASecond) {
  auto capturer = open_monitor();
  auto first = capturer->next_frame(16ms);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->trace.frame_id, 0u);
  // 8x4 pixels at 4 bytes each make 128 bytes.
  EXPECT_EQ((*first)->pixels().size(), 8u * 4 * 4);

  // Grabs come 40 ms apart while the last change is at most 2 s old; between
  // them the capturer sleeps at most the timeout.
  std::vector<std::chrono::steady_clock::time_point> grabs;
  int grabbed = screen_->grabs;
  const auto until = clock_.now() + 3s;
  while (clock_.now() < until) {
    auto frame = capturer->next_frame(16ms);
    ASSERT_TRUE(frame);
    EXPECT_FALSE(*frame);
    if (screen_->grabs != grabbed) grabs.push_back(clock_.now());
    grabbed = screen_->grabs;
  }
  // Over 3 s, 2 s at 40 ms give 50 grabs and the last second at 100 ms gives 10 more: 60 in all.
  ASSERT_GE(grabs.size(), 60u);
  EXPECT_EQ(grabs[1] - grabs[0], 40ms);
  EXPECT_EQ(grabs.back() - grabs[grabs.size() - 2], 100ms);
  // Each sleep stays within the 16 ms timeout, even while the next grab is 100 ms away.
  for (const auto& d : clock_.sleeps()) EXPECT_LE(d, 16ms);

  // A change brings a frame and the faster pace back.
  screen_->picture[5] = 9;
  std::optional<media::CapturedFrame> changed;
  for (int i = 0; i < 10 && !changed; ++i) {
    auto frame = capturer->next_frame(16ms);
    ASSERT_TRUE(frame);
    if (*frame) changed = std::move(**frame);
  }
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->trace.frame_id, 1u);
  EXPECT_EQ(changed->pixels()[5], 9);
  // The grab after it was planned at the slow pace; from then on 40 ms.
  const auto next_grab = [&] {
    const int before = screen_->grabs;
    while (screen_->grabs == before) EXPECT_TRUE(capturer->next_frame(16ms));
    return clock_.now();
  };
  const auto at = next_grab();
  // After a change is seen the 40 ms pace returns, measured between two later grabs.
  EXPECT_EQ(next_grab() - at, 40ms);
}

TEST_F(CaptureGdi, GrabFailuresAreToleratedForThirtySecondsThenReturned) {
  auto capturer = open_monitor();
  screen_->failing = true;
  const auto start = clock_.now();
  int calls = 0;
  FrameResult result = std::nullopt;
  // result starts as an empty success, so the loop runs until the capturer returns an error.
  while (result) {
    result = capturer->next_frame(16ms);
    ++calls;
    ASSERT_LT(calls, 10'000);
  }
  // The error returned carries create_dib's text, not grab's.
  EXPECT_EQ(result.error().text(), "not enough memory");
  EXPECT_GT(clock_.now() - start, 30s);
  // The error arrives only once the failures have lasted more than 30 s, not at the first failure.
  EXPECT_LT(clock_.now() - start, 30s + 200ms);
  // One grab or rebuild every 40 or 100 ms: 300 to 750 attempts.
  const int attempts = screen_->grabs + screen_->dibs;
  EXPECT_GE(attempts, 300);
  EXPECT_LE(attempts, 750);
  // After a failure every attempt rebuilds the bitmap first.
  EXPECT_LE(screen_->grabs, 1);
}

TEST_F(CaptureGdi, APointerSendsItsShapeOnceAndItsPositionOnlyWhenItChanges) {
  auto capturer = open_monitor();
  // The pointer sits at desktop (110, 45) on a monitor whose corner is (100, 50), so it is at (10,
  // -5) relative to the monitor.
  screen_->cursor = CursorInfo{.showing = true, .handle = 7, .x = 110, .y = 45};
  // A 1x2 icon with a mask only and no colour image.
  screen_->icon = IconBits{.mask = {{0, 0, 0, 0, 0, 0, 0, 0}, 1, 2}, .colour = std::nullopt, .hotspot_x = 0,
                           .hotspot_y = 0};
  const auto events = [&] {
    std::vector<media::CursorEvent> out;
    while (auto e = capturer->next_cursor_event()) out.push_back(std::move(*e));
    return out;
  };
  const auto grab = [&] {
    // Calls 40 ms apart keep the fast pace, so every call grabs.
    clock_.advance(40ms);
    ASSERT_TRUE(capturer->next_frame(16ms));
  };
  grab();
  auto first = events();
  // The first grab sends one shape event followed by one position event.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<media::CursorShapeEvent>(first[0]));
  EXPECT_EQ(std::get<media::CursorPositionEvent>(first[1]), (media::CursorPositionEvent{true, 10, -5}));

  grab();
  EXPECT_TRUE(events().empty());  // nothing changed

  screen_->cursor->showing = false;
  grab();
  auto hidden = events();
  ASSERT_EQ(hidden.size(), 1u);
  // Hiding the pointer alone sends a position event with the visible flag cleared.
  EXPECT_EQ(std::get<media::CursorPositionEvent>(hidden[0]), (media::CursorPositionEvent{false, 10, -5}));
  grab();
  EXPECT_TRUE(events().empty());
  screen_->cursor->x = 111;
  grab();
  auto moved = events();
  ASSERT_EQ(moved.size(), 1u);
  // x is 111 - 100 = 11 relative to the monitor.
  EXPECT_EQ(std::get<media::CursorPositionEvent>(moved[0]), (media::CursorPositionEvent{false, 11, -5}));

  // A new image that cannot be read is asked for again on the next grab.
  screen_->cursor = CursorInfo{.showing = true, .handle = 8, .x = 111, .y = 45};
  screen_->icon.reset();
  grab();
  // Handle 8 has an icon that cannot be read, so there is no shape event, but showing the pointer
  // again sends a position.
  EXPECT_EQ(events().size(), 1u);  // the position only
  const int reads = screen_->icon_reads;
  grab();
  // The shape that could not be read is asked for again on the next grab: one more icon read.
  EXPECT_EQ(screen_->icon_reads, reads + 1);
}

TEST(CaptureGdiOpen, AMonitorWithoutHeightIsNotAttached) {
  test::SteppingClock clock;
  // A height of 0 with a width of 1920 is reported as not attached.
  auto opened = open({"\\\\.\\DISPLAY2", 0, 0, 1920, 0, media::kNoAdapter, 1}, clock.now(), clock);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "monitor \\\\.\\DISPLAY2 is not attached to the desktop");
}

}  // namespace
}  // namespace zelk::capture::gdi
