/*
 * Drives DxgiCapturer through a scripted DuplicationPort, a fake desktop list and a stepping
 * clock. The tests check how frames are copied, how pointer data turns into cursor events, and how
 * lost access, failed re-duplication and desktop switches are handled. The fixture's make() keeps
 * a raw pointer to the port it hands over, so each test can script the port after construction.
 * The last test checks DesktopFollow on its own.
 */
#include "capture/dxgi.hpp"

#include <chrono>
#include <deque>
#include <map>

#include <gtest/gtest.h>

#include "support/thread_clock.hpp"

namespace zelk::capture::dxgi {
namespace {

using namespace std::chrono_literals;

// A desktop list whose input desktop the test names; counts open handles.
class FakeDesktops final : public DesktopPort {
 public:
  // The name desktop_name reports for every handle; a test changes it to simulate a desktop
  // switch.
  std::string input = "Default";
  // Goes up on each open and down on each close, so it shows how many handles the code still
  // holds.
  int open = 0;
  int switches = 0;
  Result<Handle, CaptureError> open_input_desktop() override {
    ++open;
    // Each open returns a fresh handle: 1, 2, 3 and so on.
    return ++next_;
  }
  Result<std::string, CaptureError> desktop_name(Handle) override { return input; }
  Result<void, CaptureError> set_thread_desktop(Handle) override {
    ++switches;
    return {};
  }
  void close_desktop(Handle) override { --open; }

 private:
  Handle next_ = 0;
};

CaptureError os(std::uint32_t code) { return CaptureError::os(code, "scripted failure"); }

// A duplication that plays a script: each acquire takes the next outcome,
// each duplication the next result (success at the current size when the
// script is empty).
class ScriptedPort final : public DuplicationPort {
 public:
  std::deque<Result<FrameInfo, CaptureError>> acquires;
  std::deque<Result<Duplicated, CaptureError>> duplications;
  // When set, every duplicate_output fails with this error, whatever is queued.
  std::optional<CaptureError> always_fail_duplication;
  // The size a default duplication succeeds with; a scripted success replaces it.
  Duplicated size{4, 2};
  std::size_t row_pitch = 16;
  std::vector<std::uint8_t> staging;
  std::vector<std::uint8_t> shape_bytes;
  PointerShapeInfo shape_info;
  int duplicate_calls = 0;
  int copies = 0;
  int releases = 0;
  // True between a successful acquire and the matching release_frame.
  bool held = false;

  Result<Duplicated, CaptureError> duplicate_output() override {
    ++duplicate_calls;
    if (always_fail_duplication) return fail(*always_fail_duplication);
    // With the queue empty, a duplication succeeds at the last size.
    if (duplications.empty()) return size;
    auto next = std::move(duplications.front());
    duplications.pop_front();
    if (next) size = *next;
    return next;
  }
  void release_duplication() override {}
  Result<FrameInfo, CaptureError> acquire_next_frame(std::uint32_t) override {
    // An empty acquire script acts as a timeout, which is what a quiet screen gives.
    if (acquires.empty()) return fail(os(kWaitTimeout));
    auto next = std::move(acquires.front());
    acquires.pop_front();
    held = next.has_value();
    return next;
  }
  Result<void, CaptureError> copy_to_staging() override {
    ++copies;
    return {};
  }
  void release_resource() override {}
  Result<PointerShapeInfo, CaptureError> pointer_shape(std::span<std::uint8_t> buffer) override {
    // Copies shape_bytes into the caller's buffer, which must be at least that long.
    std::copy(shape_bytes.begin(), shape_bytes.end(), buffer.begin());
    return shape_info;
  }
  Result<void, CaptureError> release_frame() override {
    ++releases;
    held = false;
    return {};
  }
  Result<Mapped, CaptureError> map_staging() override { return Mapped{staging.data(), row_pitch}; }
  void unmap_staging() override {}
};

// A frame with a new picture: a nonzero present time and a resource to copy.
FrameInfo picture() { return FrameInfo{.last_present_time = 1, .has_resource = true}; }

class CaptureDxgi : public ::testing::Test {
 protected:
  // port_ points into the port the returned capturer owns, so it is only usable while that
  // capturer lives.
  DxgiCapturer make(Duplicated size = {4, 2}) {
    auto port = std::make_unique<ScriptedPort>();
    port_ = port.get();
    port_->size = size;
    return DxgiCapturer(std::move(port), size, clock_.now(), clock_, desktops_);
  }

  test::SteppingClock clock_;
  FakeDesktops desktops_;
  ScriptedPort* port_ = nullptr;
};

TEST_F(CaptureDxgi, CopiesRowsWithoutTheirPaddingAndCountsFrames) {
  auto capturer = make({3, 2});
  // Rows 16 bytes apart, 12 bytes of picture each.
  port_->row_pitch = 16;
  // Two rows at pitch 16 make 32 bytes; bytes 12 to 15 and 28 to 31 are padding and must not
  // appear in the frame.
  port_->staging.resize(32);
  for (std::size_t i = 0; i < 32; ++i) port_->staging[i] = static_cast<std::uint8_t>(i);
  port_->acquires = {picture(), picture()};
  clock_.advance(1500us);
  auto first = capturer.next_frame(16ms);
  ASSERT_TRUE(first && *first);
  const std::vector<std::uint8_t> expected{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                           16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27};
  EXPECT_EQ(std::vector<std::uint8_t>((*first)->pixels().begin(), (*first)->pixels().end()), expected);
  // marks[0] counts from the epoch passed at construction, so advancing 1500 us before the call
  // gives 1500.
  EXPECT_EQ((*first)->trace.marks[0], 1500u);
  EXPECT_EQ((*first)->trace.frame_id, 0u);
  auto second = capturer.next_frame(16ms);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->trace.frame_id, 1u);
  // Each delivered frame is released after copying: two frames, two releases.
  EXPECT_EQ(port_->releases, 2);
}

TEST_F(CaptureDxgi, APointerOnlyFrameGivesNothingButQueuesThePointer) {
  auto capturer = make();
  port_->shape_bytes = {1, 2, 3, 4};
  port_->shape_info = {.type = kColor, .width = 1, .height = 1, .pitch = 4, .hotspot_x = -3, .hotspot_y = 2};
  port_->acquires = {FrameInfo{.last_present_time = 0,
                               .last_mouse_update_time = 5,
                               .pointer_visible = true,
                               .pointer_x = 10,
                               .pointer_y = -4,
                               .pointer_shape_buffer_size = 4,
                               .has_resource = true}};
  auto frame = capturer.next_frame(16ms);
  ASSERT_TRUE(frame);
  // A zero present time means no new picture, so the call succeeds with no frame and no staging
  // copy.
  EXPECT_FALSE(*frame);
  EXPECT_EQ(port_->copies, 0);
  // The shape event is queued before the position event.
  auto shape = capturer.next_cursor_event();
  ASSERT_TRUE(shape);
  const auto& image = *std::get<media::CursorShapeEvent>(*shape).shape;
  EXPECT_EQ(image.pixels, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(image.hotspot_x, 0u);  // a negative hot spot is raised to 0
  EXPECT_EQ(image.hotspot_y, 2u);
  auto position = capturer.next_cursor_event();
  ASSERT_TRUE(position);
  EXPECT_EQ(std::get<media::CursorPositionEvent>(*position), (media::CursorPositionEvent{true, 10, -4}));
  EXPECT_FALSE(capturer.next_cursor_event());
}

TEST_F(CaptureDxgi, AccessLostDuplicatesAgainAndTakesTheNewSize) {
  auto capturer = make({4, 2});
  // The first acquire reports lost access; the second delivers a normal picture.
  port_->acquires = {fail(os(kAccessLost)), picture()};
  port_->duplications = {Duplicated{2, 2}};
  // The staging texture of the new size: two rows of two pixels.
  port_->row_pitch = 8;
  port_->staging.resize(16);
  auto lost = capturer.next_frame(16ms);
  ASSERT_TRUE(lost);
  // The lost access itself yields no frame; the capturer duplicates again and takes the 2x2 size
  // at once.
  EXPECT_FALSE(*lost);
  EXPECT_EQ(capturer.width(), 2u);
  auto frame = capturer.next_frame(16ms);
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->width(), 2u);
  // 2x2 pixels at 4 bytes make 16 bytes, which matches row pitch 8 with no padding.
  EXPECT_EQ((*frame)->pixels().size(), 16u);
}

TEST_F(CaptureDxgi, ReDuplicationGivesUpAfterThirtySeconds) {
  auto capturer = make();
  port_->acquires = {fail(os(kAccessLost))};
  port_->always_fail_duplication = CaptureError::os(0x887A0001, "the output is gone");
  const auto start = clock_.now();
  auto result = capturer.next_frame(16ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "the output is gone");
  // One attempt per 16 ms over 30 s is 30000/16 = 1875 waits plus the first attempt, about 1876
  // calls in all.
  EXPECT_GE(clock_.now() - start, 30s);
  EXPECT_LT(clock_.now() - start, 30s + 32ms);
  // One attempt each 16 ms.
  EXPECT_NEAR(port_->duplicate_calls, 30'000 / 16 + 1, 2);
  // Without a duplication the next call tries again at once.
  port_->always_fail_duplication.reset();
  auto back = capturer.next_frame(16ms);
  ASSERT_TRUE(back);
  EXPECT_FALSE(*back);
}

TEST_F(CaptureDxgi, AccessDeniedEndsReDuplicationAtOnce) {
  auto capturer = make();
  port_->acquires = {fail(os(kAccessLost))};
  port_->always_fail_duplication = os(kAccessDenied);
  auto result = capturer.next_frame(16ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), kAccessDenied);
  // Access denied ends the retries after a single duplication attempt, without the 30 s of
  // retries.
  EXPECT_EQ(port_->duplicate_calls, 1);
}

TEST_F(CaptureDxgi, OtherErrorsReachTheCaller) {
  auto capturer = make();
  port_->acquires = {fail(os(0x887A0001))};
  auto result = capturer.next_frame(16ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), 0x887A0001u);
  // An error other than lost access goes straight to the caller, with no re-duplication.
  EXPECT_EQ(port_->duplicate_calls, 0);
}

TEST_F(CaptureDxgi, AQuietScreenFollowsADesktopSwitchAndDuplicatesAgain) {
  auto capturer = make();
  // The first timeout always switches (no desktop held yet).
  ASSERT_TRUE(capturer.next_frame(16ms));
  // The switch is followed by one duplication on the new desktop.
  EXPECT_EQ(port_->duplicate_calls, 1);
  EXPECT_EQ(desktops_.switches, 1);

  // Same desktop: the check is spaced 100 ms; the rest of the wait is slept.
  clock_.advance(100ms);
  const auto before = clock_.now();
  ASSERT_TRUE(capturer.next_frame(16ms));
  EXPECT_EQ(port_->duplicate_calls, 1);
  EXPECT_EQ(clock_.now() - before, 16ms);

  desktops_.input = "Winlogon";
  ASSERT_TRUE(capturer.next_frame(16ms));  // checked less than 100 ms ago
  EXPECT_EQ(port_->duplicate_calls, 1);
  clock_.advance(100ms);
  ASSERT_TRUE(capturer.next_frame(16ms));
  // 100 ms later the new name is seen, giving one more switch and one more duplication.
  EXPECT_EQ(port_->duplicate_calls, 2);
  EXPECT_EQ(desktops_.switches, 2);
  EXPECT_EQ(desktops_.open, 1);  // only the held desktop is open

  // The secure desktop refuses duplication: the error comes at once.
  desktops_.input = "Default";
  // Duplication is refused from the first attempt, so the access denied error is returned without
  // retrying.
  port_->always_fail_duplication = os(kAccessDenied);
  clock_.advance(100ms);
  auto denied = capturer.next_frame(16ms);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code(), kAccessDenied);
}

TEST(CaptureDesktopFollow, SwitchesOnlyOnANewNameAndClosesWhatItDoesNotKeep) {
  test::SteppingClock clock;
  FakeDesktops desktops;
  {
    DesktopFollow follow(desktops, clock);
    // The first call always switches, since no desktop is held yet.
    EXPECT_EQ(follow_input_desktop(follow), true);
    EXPECT_EQ(follow.name(), "Default");
    clock.advance(99ms);
    // Only 99 ms have passed since the last check, so nothing is opened; checks are at least 100
    // ms apart.
    EXPECT_EQ(follow_input_desktop(follow), false);
    EXPECT_EQ(desktops.open, 1);
    clock.advance(1ms);
    EXPECT_EQ(follow_input_desktop(follow), false);  // same name
    EXPECT_EQ(desktops.open, 1);
    desktops.input = "Winlogon";
    clock.advance(100ms);
    EXPECT_EQ(follow_input_desktop(follow), true);
    EXPECT_EQ(follow.name(), "Winlogon");
    // The old desktop is closed when the new one is taken, so one handle stays open.
    EXPECT_EQ(desktops.open, 1);
  }
  // Destroying DesktopFollow closes the desktop it held.
  EXPECT_EQ(desktops.open, 0);
}

}  // namespace
}  // namespace zelk::capture::dxgi
