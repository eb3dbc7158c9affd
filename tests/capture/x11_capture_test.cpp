// Capture against a real X server: a private Xvfb with two RandR monitors side
// by side, drawn on by the test through a connection of its own.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capturer.hpp"
#include "capture/desktop_linux.hpp"
#include "capture/dxgi.hpp"
#include "capture/gdi.hpp"
#include "capture/monitors.hpp"
#include "capture/x11_linux.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros would clash with names above.
#include "support/x_painter.hpp"
#include <X11/cursorfont.h>

namespace zelk::capture {
namespace {

using namespace std::chrono_literals;

class XCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_.make_current();
    ASSERT_EQ(xvfb_.xrandr({"--setmonitor", "A", "1280/0x1024/0+0+0", "screen"}), 0);
    ASSERT_EQ(xvfb_.xrandr({"--setmonitor", "B", "1280/0x1024/0+1280+0", "none"}), 0);
    ASSERT_TRUE(painter_.ok());
    ::unsetenv(kCaptureVariable);
  }
  void TearDown() override { ::unsetenv(kCaptureVariable); }

  media::DisplayOutput monitor(std::size_t index) {
    auto list = list_monitors();
    EXPECT_TRUE(list) << list.error().text();
    return list->monitors.at(index);
  }

  // The next frame within `limit` (pointer events are left queued).
  static std::optional<media::CapturedFrame> next_frame(
      Capturer& capturer, std::chrono::milliseconds limit = test::allowing(test::kHandOff)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto frame = capturer.next_frame(16ms);
      EXPECT_TRUE(frame) << frame.error().text();
      if (!frame) return std::nullopt;
      if (*frame) return std::move(**frame);
    }
    return std::nullopt;
  }

  // The first frame whose pixel at (x, y) has the colour.
  static std::optional<media::CapturedFrame> frame_with(Capturer& capturer, std::uint32_t x, std::uint32_t y,
                                                        std::uint32_t rgb) {
    const auto until = std::chrono::steady_clock::now() + test::allowing(test::kHandOff);
    while (std::chrono::steady_clock::now() < until) {
      auto frame = next_frame(capturer, 1s);
      if (frame && pixel(*frame, x, y) == rgb) return frame;
    }
    return std::nullopt;
  }

  static std::uint32_t pixel(const media::CapturedFrame& frame, std::uint32_t x, std::uint32_t y) {
    const auto* p = frame.pixels().data() + (std::size_t{y} * frame.width() + x) * 4;
    return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
  }

  test::Xvfb xvfb_{"2560x1024x24"};
  test::Painter painter_{xvfb_.display()};
};

TEST_F(XCapture, TheMonitorListHoldsBothMonitorsAndTheirBounds) {
  auto list = list_monitors();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->monitors.size(), 2u);
  EXPECT_EQ(list->monitors[0], (media::DisplayOutput{"A", 0, 0, 1280, 1024, 0, 0}));
  EXPECT_EQ(list->monitors[1], (media::DisplayOutput{"B", 1280, 0, 1280, 1024, 0, 1}));
  EXPECT_EQ(list->bounds, (media::DesktopRect{0, 0, 2560, 1024}));
}

// Monitors are listed on several threads at once, and capture starts
// meanwhile: the engine's blocking pool lists them for a request's offer
// while another job lists them for the encoder made ahead, and a session's
// capture thread opens its duplication (RandR, XShm, Damage, XFixes). Every
// list holds both monitors, and libXext's records of the extensions each
// connection uses, added and removed on each thread, leave the heap whole.
TEST_F(XCapture, MonitorsAreListedOnSeveralThreadsAtOnceWhileCaptureStarts) {
  constexpr int kListingThreads = 2;
  constexpr int kRounds = 200;
  const media::DisplayOutput first = monitor(0);
  std::atomic<int> whole{0};
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kListingThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto list = list_monitors();
        if (list && list->monitors.size() == 2) ++whole;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 4; ++i) {
      if (open_capturer(first, std::chrono::steady_clock::now())) ++opened;
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(whole.load(), kListingThreads * kRounds);
  EXPECT_EQ(opened.load(), kRounds / 4);
}

TEST(XCaptureWithoutRandr, TheRootWindowStandsInForTheMonitors) {
  test::Xvfb xvfb("800x600x24", false);
  xvfb.make_current();
  auto list = list_monitors();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->monitors.size(), 1u);
  EXPECT_EQ(list->monitors[0].adapter, media::kNoAdapter);
  EXPECT_EQ(list->monitors[0].output, 0u);
  EXPECT_EQ(list->monitors[0].width, 800u);
  EXPECT_EQ(list->bounds, (media::DesktopRect{0, 0, 800, 600}));
  // Such a monitor can only be grabbed.
  auto capturer = open_capturer(list->monitors[0], std::chrono::steady_clock::now());
  ASSERT_TRUE(capturer) << capturer.error().text();
  EXPECT_NE(dynamic_cast<gdi::GdiCapturer*>(capturer->get()), nullptr);
}

TEST_F(XCapture, ADrawnPatternArrivesAsAFrameOfItsMonitor) {
  auto capturer = open_capturer(monitor(1), std::chrono::steady_clock::now());
  ASSERT_TRUE(capturer) << capturer.error().text();
  ASSERT_NE(dynamic_cast<dxgi::DxgiCapturer*>(capturer->get()), nullptr);
  painter_.fill(1280 + 100, 200, 64, 32, 0xFF2010);
  auto frame = frame_with(**capturer, 110, 210, 0xFF2010);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width(), 1280u);
  EXPECT_EQ(frame->height(), 1024u);
  EXPECT_EQ(pixel(*frame, 90, 210), 0u);
  EXPECT_EQ(pixel(*frame, 110, 240), 0u);

  // Drawing on the other monitor brings no frame.
  while (next_frame(**capturer, 200ms)) {
  }
  painter_.fill(300, 300, 50, 50, 0x00FF00);
  EXPECT_FALSE(next_frame(**capturer, 500ms));
}

TEST_F(XCapture, ThePointerArrivesWithItsShapeAndItsPlaceOnTheMonitor) {
  painter_.move_pointer(1280 + 300, 200);
  auto capturer = open_capturer(monitor(1), std::chrono::steady_clock::now());
  ASSERT_TRUE(capturer) << capturer.error().text();
  const auto wait_for = [&](auto predicate) {
    const auto until = std::chrono::steady_clock::now() + test::allowing(test::kHandOff);
    while (std::chrono::steady_clock::now() < until) {
      EXPECT_TRUE((*capturer)->next_frame(16ms));
      while (auto event = (*capturer)->next_cursor_event())
        if (predicate(*event)) return true;
    }
    return false;
  };
  media::SharedCursorShape first;
  EXPECT_TRUE(wait_for([&](const media::CursorEvent& e) {
    if (auto* s = std::get_if<media::CursorShapeEvent>(&e)) first = s->shape;
    return first != nullptr;
  }));
  ASSERT_TRUE(first);
  EXPECT_GT(first->width, 0u);
  EXPECT_EQ(first->pixels.size(), std::size_t{first->width} * first->height * 4);

  painter_.move_pointer(1280 + 40, 50);
  EXPECT_TRUE(wait_for([](const media::CursorEvent& e) {
    auto* p = std::get_if<media::CursorPositionEvent>(&e);
    return p && *p == media::CursorPositionEvent{true, 40, 50};
  }));
  painter_.move_pointer(20, 50);  // onto monitor A
  EXPECT_TRUE(wait_for([](const media::CursorEvent& e) {
    auto* p = std::get_if<media::CursorPositionEvent>(&e);
    return p && !p->visible;
  }));

  painter_.move_pointer(1280 + 40, 50);
  painter_.root_cursor(XC_crosshair);
  EXPECT_TRUE(wait_for([&](const media::CursorEvent& e) {
    auto* s = std::get_if<media::CursorShapeEvent>(&e);
    return s && s->shape->pixels != first->pixels;
  }));
}

TEST_F(XCapture, AResizedMonitorIsDuplicatedAgainAtItsNewSize) {
  auto capturer = open_capturer(monitor(1), std::chrono::steady_clock::now());
  ASSERT_TRUE(capturer) << capturer.error().text();
  ASSERT_TRUE(next_frame(**capturer));
  ASSERT_EQ(xvfb_.xrandr({"--delmonitor", "B"}), 0);
  ASSERT_EQ(xvfb_.xrandr({"--setmonitor", "B", "1000/0x800/0+1280+0", "none"}), 0);
  auto frame = next_frame(**capturer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width(), 1000u);
  EXPECT_EQ(frame->height(), 800u);
  EXPECT_EQ((*capturer)->width(), 1000u);
}

TEST_F(XCapture, ADesktopSwitchBringsAFreshDuplication) {
  auto capturer = open_capturer(monitor(0), std::chrono::steady_clock::now());
  ASSERT_TRUE(capturer) << capturer.error().text();
  ASSERT_TRUE(next_frame(**capturer));
  while (next_frame(**capturer, 300ms)) {
  }
  // The new duplication starts with the whole picture, though nothing changed.
  linux_desktop::set_input_desktop_name("Winlogon");
  EXPECT_TRUE(next_frame(**capturer, 5s));
  linux_desktop::set_input_desktop_name("Default");
}

TEST_F(XCapture, TheGdiChoiceGrabsOnlyWhenThePictureChanges) {
  ::setenv(kCaptureVariable, "gdi", 1);
  auto capturer = open_capturer(monitor(0), std::chrono::steady_clock::now());
  ASSERT_TRUE(capturer) << capturer.error().text();
  ASSERT_NE(dynamic_cast<gdi::GdiCapturer*>(capturer->get()), nullptr);
  ASSERT_TRUE(next_frame(**capturer));
  // A still screen: no frame for a good number of grabs.
  EXPECT_FALSE(next_frame(**capturer, 500ms));
  painter_.fill(10, 20, 30, 40, 0x3366CC);
  auto frame = frame_with(**capturer, 15, 25, 0x3366CC);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width(), 1280u);
  EXPECT_EQ(frame->trace.frame_id, 1u);
}

TEST_F(XCapture, OnlyTheExactWordGdiForcesScreenGrabs) {
  for (const char* value : {"GDI", "gdi ", ""}) {
    ::setenv(kCaptureVariable, value, 1);
    auto capturer = open_capturer(monitor(0), std::chrono::steady_clock::now());
    ASSERT_TRUE(capturer) << capturer.error().text();
    EXPECT_NE(dynamic_cast<dxgi::DxgiCapturer*>(capturer->get()), nullptr) << '"' << value << '"';
  }
}

// A server that ends under the process's connections: ours are left
// broken, silently, whether a call or their close meets the end; any other
// is named, and the process goes on only where its opener said so (the
// tests' own clients); a plain one has Xlib end the process.
TEST(XConnections, OnlyAForeignConnectionsLostServerEndsTheProcessAndItIsNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::optional<test::Xvfb> xvfb(std::in_place);
        xvfb->make_current();
        auto ours = x11::Connection::open();
        std::optional<x11::Connection> closing;
        if (auto second = x11::Connection::open()) closing.emplace(std::move(*second));
        if (!ours || !closing) std::_Exit(3);
        Display* helper = test::open_x_client(xvfb->display());
        Display* foreign = XOpenDisplay(xvfb->display().c_str());
        if (helper == nullptr || foreign == nullptr) std::_Exit(4);
        xvfb.reset();
        std::fputs("the server is gone\n", stderr);
        XSync(ours->display(), False);
        if (!ours->broken()) std::_Exit(5);
        closing.reset();
        XSync(helper, False);
        std::fputs("the process went on\n", stderr);
        XSync(foreign, False);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1),
      "the server is gone\n"
      "lost a connection to X display \":[0-9]+\" that the host did not open; unless its opener handles that, "
      "Xlib ends the process\n"
      "the process went on\n"
      "lost a connection to X display \":[0-9]+\" that the host did not open; unless its opener handles that, "
      "Xlib ends the process\n");
}

}  // namespace
}  // namespace zelk::capture
