// The local viewer end to end: the test broker, a host engine on an Xvfb
// screen, a viewer engine in the viewer's road driven through the bridge by
// the viewer page in headless Chromium, which decodes the host's picture.
// The gtest names start with "Browser" so that the browser tests can be run
// alone.
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/chromium.hpp"
#include "support/files.hpp"
#include "support/local_session.hpp"
#include "support/x_painter.hpp"
#include "support/xvfb.hpp"

namespace zelk::tools {
namespace {

using namespace std::chrono_literals;

// The colours of the host's screen, one a quadrant (0xRRGGBB).
constexpr std::uint32_t kQuadrants[4] = {0xE02010, 0x10C030, 0x1030D0, 0xE0D020};

// Disabled until the engine takes requests, decides and starts hosted
// sessions (consent, the viewer's road and the session start).
TEST(BrowserLocalViewer, ThePageWatchesTheHostsScreenThroughTheViewersRoad) {
  if (!test::chromium_available()) GTEST_SKIP() << "Chromium is not installed";
  test::Xvfb xvfb{"640x480x24"};
  test::Painter painter{xvfb.display()};
  ASSERT_TRUE(painter.ok());
  for (int n = 0; n < 4; ++n) painter.fill((n % 2) * 320, (n / 2) * 240, 320, 240, kQuadrants[n]);
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  test::TempDir dir;
  test::LocalSession session(dir.path());

  // The page connects on its own; the person at the host accepts after
  // seeing the same words as the page.
  session.open_page("&connect");
  const auto incoming = session.next_host_event<session::Event::Incoming>(test::allowing(test::kSessionStart));
  ASSERT_TRUE(incoming) << "no incoming request at the host\n" << session.browser_log();
  ASSERT_TRUE(session.host().command(session::command::Decide{true, {}}));

  // The page decodes the host's screen: every sample in its quadrant's colour.
  std::optional<nlohmann::json> report;
  const bool shown = test::eventually(
      [&] {
        report = session.report();
        return report && test::page_shows_quadrants(*report, 640, 480, kQuadrants);
      },
      test::allowing(test::kSessionStart));
  EXPECT_TRUE(shown) << (report ? report->dump() : "the page never reported") << "\n" << session.browser_log();
  const auto hosting = session.next_host_event<session::Event::Hosting>(1s);
  ASSERT_TRUE(hosting);
  EXPECT_EQ(hosting->words, incoming->words);

  // The host ends the session; its summary counts what was sent.
  ASSERT_TRUE(session.host().command(session::command::End{}));
  const auto ended = session.next_host_event<session::Event::Ended>(test::allowing(test::kSessionStart));
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->summary) << ended->reason;
  EXPECT_GT(ended->summary->frames, 0u);
  EXPECT_GT(ended->summary->bytes, 0u);
}

}  // namespace
}  // namespace zelk::tools
