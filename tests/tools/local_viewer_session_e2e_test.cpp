// The local viewer page drives whole sessions in headless Chromium: a key
// typed and a click made on the page reach the host's X server, clipboard
// text goes both ways, the page's Disconnect ends the host's session at once,
// a reloaded page starts clean, the host's End reaches the page, and the
// host's sound plays there.
// The gtest names start with "Browser" so that the browser tests can be run
// alone.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/hosted.hpp"
#include "support/chromium.hpp"
#include "support/devtools_browser.hpp"
#include "support/files.hpp"
#include "support/local_session.hpp"
#include "support/pulse.hpp"
#include "support/x_painter.hpp"
#include "support/xvfb.hpp"
// Last: Xlib's macros.
#include "input/x_test_client.hpp"

namespace zelk::tools {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kQuadrants[4] = {0xE02010, 0x10C030, 0x1030D0, 0xE0D020};
// Where the page clicks, in the picture's pixels (the host's too): away from
// the picture's samples and the corner.
constexpr std::pair<int, int> kClickAt{480, 120};

// The page's report once `done` holds for it, or the last one seen.
template <class Done>
std::optional<nlohmann::json> report_when(test::LocalSession& session, Done done, std::chrono::milliseconds limit,
                                          bool& held) {
  std::optional<nlohmann::json> report;
  held = test::eventually(
      [&] {
        report = session.report();
        return report && done(*report);
      },
      limit);
  return report;
}

// Unix milliseconds now, to tell the page's fresh reports from older ones.
double unix_ms_now() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A report read after `since` (Unix milliseconds) that shows the painted
// screen streaming.
bool streams_since(const nlohmann::json& report, double since) {
  return report.value("sampledAt", 0.0) > since && report.value("state", "") == "streaming" &&
         test::page_shows_quadrants(report, 640, 480, kQuadrants);
}

// The host's screen on a private X server, a window around the point the
// page clicks and a focused one-pixel window in a corner that receives the
// keys (the picture's samples fall on neither), and a local session on it.
class BrowserLocalViewerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::chromium_available()) GTEST_SKIP() << "Chromium is not installed";
    xvfb_.emplace("640x480x24");
    // The painted windows live as long as the painter's connection.
    painter_.emplace(xvfb_->display());
    ASSERT_TRUE(painter_->ok());
    for (int n = 0; n < 4; ++n) painter_->fill((n % 2) * 320, (n / 2) * 240, 320, 240, kQuadrants[n]);
    clicks_.emplace(xvfb_->display());
    ASSERT_TRUE(clicks_->ok());
    clicks_->open_window(kClickAt.first - 10, kClickAt.second - 10, 21, 21);
    // Opened last: the keys go to the window that took the focus last.
    keys_.emplace(xvfb_->display());
    ASSERT_TRUE(keys_->ok());
    keys_->open_window(0, 0, 1, 1);
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    session_.emplace(dir_.path());
  }
  void TearDown() override {
    session_.reset();
    keys_.reset();
    clicks_.reset();
    painter_.reset();
    xvfb_.reset();
  }

  // Accepts the page's next request with control and clipboard granted (or
  // `grants`), and waits until the page streams the screen.
  void accept_and_watch(session::Grants grants = {.input = true, .clipboard = true, .audio = false, .files = false}) {
    ASSERT_TRUE(session_->next_host_event<session::Event::Incoming>(test::allowing(test::kSessionStart)))
        << session_->browser_log();
    const double decided = unix_ms_now();
    ASSERT_TRUE(session_->host().command(session::command::Decide{true, grants}));
    bool held = false;
    const auto report = report_when(
        *session_, [&](const auto& r) { return streams_since(r, decided); }, test::allowing(test::kSessionStart), held);
    ASSERT_TRUE(held) << (report ? report->dump() : "the page never reported") << "\n" << session_->browser_log();
  }

  // Another program on the host takes the clipboard with `text` until the
  // host's next Ended event, which is returned.
  std::optional<session::Event::Ended> own_clipboard_until_ended(const std::string& text) {
    std::atomic<bool> stop{false};
    std::thread owner([&] {
      input::test::XTestClient other{xvfb_->display()};
      other.own_clipboard(text, [&] { return stop.load(); });
    });
    auto ended = session_->next_host_event<session::Event::Ended>(test::allowing(test::kSessionStart));
    stop = true;
    owner.join();
    return ended;
  }

  test::TempDir dir_;
  std::optional<test::Xvfb> xvfb_;
  std::optional<test::Painter> painter_;
  std::optional<input::test::XTestClient> clicks_;
  std::optional<input::test::XTestClient> keys_;
  std::optional<test::LocalSession> session_;
};

TEST_F(BrowserLocalViewerSession, ThePageControlsTheHostAndItsDisconnectEndsTheHostsSessionAtOnce) {
  // The page types Q once input is granted, clicks at kClickAt once the
  // picture shows too, sends its clipboard text once the clipboard is
  // granted, and presses Disconnect when the host's clipboard says
  // "leave now".
  session_->open_page(fmt::format("&connect&type=KeyQ&click={},{}&clip=from%20the%20page&leave=leave%20now",
                                  kClickAt.first, kClickAt.second));
  accept_and_watch();
  if (HasFatalFailure()) return;

  const auto key = keys_->next_key_press();
  ASSERT_TRUE(key) << "no key reached the host's X server";
  EXPECT_EQ(*key, static_cast<KeySym>(XK_q));
  // The click lands where the page pointed (a pixel either way for the
  // page's scaling).
  const auto press = clicks_->wait_for([](const XEvent& e) { return e.type == ButtonPress; });
  ASSERT_TRUE(press) << "no click reached the host's X server\n" << session_->browser_log();
  EXPECT_EQ(press->xbutton.button, static_cast<unsigned>(Button1));
  EXPECT_NEAR(press->xbutton.x_root, kClickAt.first, 1);
  EXPECT_NEAR(press->xbutton.y_root, kClickAt.second, 1);
  EXPECT_TRUE(clicks_->wait_for([](const XEvent& e) { return e.type == ButtonRelease; }));
  std::optional<std::string> clipboard;
  EXPECT_TRUE(test::eventually([&] { return (clipboard = keys_->read_clipboard()) == "from the page"; },
                               test::allowing(test::kSessionStart)))
      << clipboard.value_or("(no text)");

  // The page shows the host's clipboard text and leaves, telling the host,
  // which ends at once rather than after its wait for a replacement
  // connection (two minutes).
  const auto left = own_clipboard_until_ended("leave now");
  ASSERT_TRUE(left) << "the host did not end when the page left\n" << session_->browser_log();
  EXPECT_EQ(left->reason, session::reason::kViewerLeft);
}

// A person clicks the picture and types: the click gives the picture the
// keyboard, and the keys reach the host. Real input through the browser's
// own input path, at the picture's place on the page.
TEST_F(BrowserLocalViewerSession, AClickOnThePictureGivesItTheKeysTypedNext) {
  test::DevtoolsBrowser browser(dir_.path() / "driven", session_->page_address("&connect"));
  ASSERT_TRUE(browser.attached()) << browser.log();
  accept_and_watch();
  if (HasFatalFailure()) return;

  // Where kClickAt of the host's screen shows on the page, in CSS pixels.
  const auto at = browser.evaluate(fmt::format(
      "(() => {{ const v = document.getElementById('screen'), r = v.getBoundingClientRect();"
      " return [r.left + {} * (v.clientWidth - 1) / (v.videoWidth - 1), r.top + {} * (v.clientHeight - 1) / (v.videoHeight - 1)]; }})()",
      kClickAt.first, kClickAt.second));
  ASSERT_TRUE(at && at->is_array() && at->size() == 2) << browser.log();
  ASSERT_TRUE(browser.click(at->at(0).get<double>(), at->at(1).get<double>())) << browser.log();
  // The click itself reaches the host.
  EXPECT_TRUE(clicks_->wait_for([](const XEvent& e) { return e.type == ButtonPress; }))
      << "no click reached the host's X server\n" << browser.log();
  ASSERT_TRUE(browser.press_key("KeyQ", "q", 81)) << browser.log();
  const auto key = keys_->next_key_press();
  ASSERT_TRUE(key) << "no key reached the host's X server after a click on the picture\n" << browser.log();
  EXPECT_EQ(*key, static_cast<KeySym>(XK_q));
}

TEST_F(BrowserLocalViewerSession, TheHostsEndReachesThePageWhichClosesItsConnection) {
  session_->open_page("&connect");
  accept_and_watch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(session_->host().command(session::command::End{}));
  ASSERT_TRUE(session_->next_host_event<session::Event::Ended>(test::allowing(test::kSessionStart)));
  bool held = false;
  const auto report = report_when(
      *session_, [](const auto& r) { return r.value("state", "") == "ended: the host ended the session"; },
      test::allowing(test::kSessionStart), held);
  ASSERT_TRUE(held) << (report ? report->dump() : "no report") << "\n" << session_->browser_log();
  EXPECT_EQ(report->value("connection", ""), "none");
  // The ended session's grants and stages are no longer shown.
  EXPECT_EQ(report->value("grants", "?"), "");
  EXPECT_EQ(report->value("stage", "?"), "");
}

// A declined request leaves no stage of it on the page.
TEST_F(BrowserLocalViewerSession, TheHostsDeclineClearsThePagesStageLine) {
  session_->open_page("&connect");
  ASSERT_TRUE(session_->next_host_event<session::Event::Incoming>(30s)) << session_->browser_log();
  bool held = false;
  auto report = report_when(*session_, [](const auto& r) { return !r.value("stage", "").empty(); }, 30s, held);
  ASSERT_TRUE(held) << "the page showed no stage of its request\n" << (report ? report->dump() : "no report");
  ASSERT_TRUE(session_->host().command(session::command::Decide{false, {}}));
  report = report_when(
      *session_, [](const auto& r) { return r.value("state", "").starts_with("ended: "); }, 30s, held);
  ASSERT_TRUE(held) << (report ? report->dump() : "no report") << "\n" << session_->browser_log();
  EXPECT_EQ(report->value("stage", "?"), "") << report->dump();
}

// The page answers before it opens its sound output, which can take half a
// second: the sound track still reaches its player.
TEST_F(BrowserLocalViewerSession, TheHostsSoundPlaysAtThePage) {
  // The host's loopback capture records this server's sink.
  test::PulseServer pulse{"float32le", 48000};
  ASSERT_TRUE(pulse.ready());
  session_->open_page("&connect");
  accept_and_watch({.input = false, .clipboard = false, .audio = true, .files = false});
  if (HasFatalFailure()) return;
  const auto tone = test::tone(440, 48000, 0.2);
  bool held = false;
  const auto report = report_when(
      *session_,
      [&](const auto& r) {
        pulse.play(tone, 48000);
        return r.value("soundSamples", 0) > 0;
      },
      test::allowing(test::kSessionStart), held);
  EXPECT_TRUE(held) << (report ? report->dump() : "no report") << "\n" << session_->browser_log();
}

// The page leaves and connects again at once: the host accepts the second
// request and its offer reaches the page. Reloading the page then leaves
// that session too, and the reloaded page starts clean: it answers none of
// the earlier offers and its own Connect is accepted.
TEST_F(BrowserLocalViewerSession, TheNextConnectAfterADisconnectOrAReloadIsAcceptedAtOnce) {
  session_->open_page("&connect&leave=leave%20now&reload=reload%20now");
  accept_and_watch();
  if (HasFatalFailure()) return;
  const auto left = own_clipboard_until_ended("leave now");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->reason, session::reason::kViewerLeft);
  // The page connects again as soon as it has left.
  accept_and_watch();
  if (HasFatalFailure()) return;

  const auto reloaded = own_clipboard_until_ended("reload now");
  ASSERT_TRUE(reloaded) << "the host did not end when the page was reloaded\n" << session_->browser_log();
  EXPECT_EQ(reloaded->reason, session::reason::kViewerLeft);
  // The reloaded page connects on its own (the address keeps &connect).
  accept_and_watch();
  if (HasFatalFailure()) return;
  const auto report = session_->report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->value("loads", 0), 2);
  // One connection since the reload: an earlier offer answered would have
  // replaced it ("reconnecting") or ended it.
  EXPECT_EQ(report->at("stateLines"), nlohmann::json::array({"connecting", "streaming"})) << report->dump();
  EXPECT_EQ(report->value("connection", ""), "connected");
}

}  // namespace
}  // namespace zelk::tools
