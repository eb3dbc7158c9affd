// The headless-Chromium viewer's smoke test on the page's own loopback
// connection (no host needed). The gtest names start with "Browser" so that
// the browser tests can be run alone.
#include "support/browser_viewer.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::test {
namespace {

TEST(BrowserViewerSupport, LoopbackPageDecodesAndOpensTheChannels) {
  if (!BrowserViewer::available()) GTEST_SKIP() << "Chromium is not installed";
  BrowserViewer browser;
  auto started = browser.start_loopback();
  ASSERT_TRUE(started.has_value()) << started.error().text() << "\n" << browser.browser_log();
  ASSERT_TRUE(browser.wait_report([](const BrowserReport& r) { return browser_receives(r, 1, true, 5); }))
      << browser.browser_log();

  const auto report = *browser.last_report();
  EXPECT_EQ(report.connection, "connected");
  ASSERT_EQ(report.channels.size(), 5u);
  const std::vector<std::tuple<std::string, bool, std::optional<int>>> expected{
      {"control", true, std::nullopt}, {"input", true, std::nullopt}, {"files", true, std::nullopt},
      {"cursor", false, std::nullopt}, {"trace", false, 0}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(report.channels[i].label, std::get<0>(expected[i]));
    EXPECT_EQ(report.channels[i].ordered, std::get<1>(expected[i])) << report.channels[i].label;
    EXPECT_EQ(report.channels[i].max_retransmits, std::get<2>(expected[i])) << report.channels[i].label;
  }
}

}  // namespace
}  // namespace zelk::test
