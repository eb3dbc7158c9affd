// The local viewer page drives whole sessions in headless Chromium: a key
// typed on the page reaches the host's X server, clipboard text goes both
// ways, the page's Disconnect ends the host's session at once, the next
// Connect is taken at once, and the host's End reaches the page.
// The gtest names start with "Browser" so that the browser tests can be run
// alone.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/hosted.hpp"
#include "support/chromium.hpp"
#include "support/files.hpp"
#include "support/local_session.hpp"
#include "support/x_painter.hpp"
#include "support/xvfb.hpp"
// Last: Xlib's macros.
#include "input/x_test_client.hpp"

namespace zelk::tools {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kQuadrants[4] = {0xE02010, 0x10C030, 0x1030D0, 0xE0D020};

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

TEST(BrowserLocalViewerSession, ThePageControlsTheHostAndSessionsEndOnBothSides) {
  if (!test::chromium_available()) GTEST_SKIP() << "Chromium is not installed";
  test::Xvfb xvfb{"640x480x24"};
  test::Painter painter{xvfb.display()};
  ASSERT_TRUE(painter.ok());
  for (int n = 0; n < 4; ++n) painter.fill((n % 2) * 320, (n / 2) * 240, 320, 240, kQuadrants[n]);
  // A one-pixel focused window in a corner receives the keys; the picture's
  // samples never fall on it.
  input::test::XTestClient keys{xvfb.display()};
  ASSERT_TRUE(keys.ok());
  keys.open_window(0, 0, 1, 1);
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  test::TempDir dir;
  test::LocalSession session(dir.path());
  const session::Grants everything{.input = true, .clipboard = true, .audio = false, .files = false};

  // The page connects, types Q once input is granted, sends its clipboard
  // text once the clipboard is, and leaves when the host's clipboard says
  // "leave now" -- then connects again.
  session.open_page("&connect&type=KeyQ&clip=from%20the%20page&leave=leave%20now");
  ASSERT_TRUE(session.next_host_event<session::Event::Incoming>(30s)) << session.browser_log();
  ASSERT_TRUE(session.host().command(session::command::Decide{true, everything}));
  bool held = false;
  auto report = report_when(session, [](const auto& r) { return test::page_shows_quadrants(r, 640, 480, kQuadrants); },
                            60s, held);
  ASSERT_TRUE(held) << (report ? report->dump() : "the page never reported") << "\n" << session.browser_log();
  EXPECT_EQ(report->value("state", ""), "streaming");

  const auto key = keys.next_key_press();
  ASSERT_TRUE(key) << "no key reached the host's X server";
  EXPECT_EQ(*key, static_cast<KeySym>(XK_q));
  std::optional<std::string> clipboard;
  EXPECT_TRUE(test::eventually([&] { return (clipboard = keys.read_clipboard()) == "from the page"; }, 30s))
      << clipboard.value_or("(no text)");

  // Another program on the host takes the clipboard; the page shows its text
  // and leaves, telling the host, which ends at once rather than after its
  // wait for a replacement connection.
  std::atomic<bool> stop_owning{false};
  std::thread owner([&] {
    input::test::XTestClient other{xvfb.display()};
    other.own_clipboard("leave now", [&] { return stop_owning.load(); });
  });
  const auto left = session.next_host_event<session::Event::Ended>(30s);
  stop_owning = true;
  owner.join();
  ASSERT_TRUE(left) << "the host did not end when the page left\n" << session.browser_log();
  EXPECT_EQ(left->reason, session::reason::kViewerLeft);

  // The page's next Connect is taken at once.
  ASSERT_TRUE(session.next_host_event<session::Event::Incoming>(30s)) << "no second request\n" << session.browser_log();
  ASSERT_TRUE(session.host().command(session::command::Decide{true, everything}));
  report = report_when(
      session,
      [](const auto& r) {
        return r.value("state", "") == "streaming" && test::page_shows_quadrants(r, 640, 480, kQuadrants);
      },
      60s, held);
  ASSERT_TRUE(held) << (report ? report->dump() : "no report") << "\n" << session.browser_log();

  // The host ends: the page shows it and closes its connection.
  ASSERT_TRUE(session.host().command(session::command::End{}));
  ASSERT_TRUE(session.next_host_event<session::Event::Ended>(20s));
  report = report_when(
      session, [](const auto& r) { return r.value("state", "") == "ended: the host ended the session"; }, 30s, held);
  EXPECT_TRUE(held) << (report ? report->dump() : "no report") << "\n" << session.browser_log();
  EXPECT_EQ(report->value("connection", ""), "none");
}

}  // namespace
}  // namespace zelk::tools
