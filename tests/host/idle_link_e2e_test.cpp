// A link to headless Chromium on a still, silent screen: the streaming loop
// keeps it for as long as the viewer is there, and notices within seconds
// when the viewer's process is gone, with no screen change to send.
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "capture/monitors.hpp"
#include "host/hub.hpp"
#include "host/stream.hpp"
#include "runtime/runtime.hpp"
#include "support/browser_viewer.hpp"
#include "support/process.hpp"
#include "support/synthetic_capturer.hpp"
#include "support/xvfb.hpp"
#include "transport/peer.hpp"
#include "transport/test_certificates.hpp"

namespace zelk::host {
namespace {

namespace asio = boost::asio;
namespace webrtc = transport::webrtc;
using namespace std::chrono_literals;
using LoopResult = Result<StreamEnd, StreamError>;

TEST(IdleLinkEndToEnd, AStillSilentScreenKeepsChromiumAndItsLossIsNoticedWithinSeconds) {
  if (!test::BrowserViewer::available()) GTEST_SKIP() << "Chromium is not installed";
  test::Xvfb xvfb("640x480x24");
  xvfb.make_current();
  const media::Epoch epoch = std::chrono::steady_clock::now();
  runtime::Runtime rt{{.workers = 2}};
  test::EncoderThreads encoders;

  std::optional<test::BrowserViewer> browser(std::in_place);
  const webrtc::DtlsCertificate certificate{std::string(webrtc::testing::kHostCertificatePem),
                                            SecretBuffer(webrtc::testing::kHostKeyPem)};
  auto built = rt.block_on(webrtc::build_peer_connection(epoch, certificate, {}, 1, asio::ip::address_v4::loopback(), false));
  ASSERT_TRUE(built) << built.error().text();
  webrtc::PeerLink link = std::move(*built);
  auto offer = rt.block_on(webrtc::gather_offer(link));
  ASSERT_TRUE(offer) << offer.error().text();
  auto answer = browser->answer(std::move(*offer));
  ASSERT_TRUE(answer) << answer.error().text() << "\n" << browser->browser_log();
  auto connected = rt.block_on(webrtc::connect_peer(link, std::move(*answer)));
  ASSERT_TRUE(connected) << connected.error().text();

  auto monitors = capture::list_monitors();
  ASSERT_TRUE(monitors) << monitors.error().text();
  ViewerStream stream = new_viewer_stream({monitors->monitors.at(0)}, new_media_hub(epoch));
  ASSERT_TRUE(rt.block_on(set_watched_monitors(stream, {0})));
  encoders.note(stream.slots[0].pipeline->settings);
  // No sound ever comes; the sender stays, so the sound is silent, not gone.
  auto [audio_tx, audio_rx] = runtime::unbounded_channel<audio::AudioPacket>();
  auto done = std::make_shared<std::promise<LoopResult>>();
  auto run = done->get_future();
  runtime::spawn(rt, [&stream, &link, &audio_rx, done]() -> asio::awaitable<void> {
    done->set_value(co_await stream_to_viewer(stream, link, audio_rx));
  });

  // The screen's one picture arrives; from then on nothing changes.
  ASSERT_TRUE(browser->wait_report([](const test::BrowserReport& r) { return !r.pictures.empty(); },
                                   test::allowing(test::kSessionStart)))
      << browser->browser_log();
  EXPECT_EQ(run.wait_for(120s), std::future_status::timeout) << "the link was dropped";
  const auto report = browser->last_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->connection, "connected");

  // The viewer's process goes; the loop ends on its own, no frame coming.
  browser.reset();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the loss went unnoticed";
  const LoopResult result = run.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, StreamEnd::LinkLost);

  webrtc::close_peer(*link.pc);
  stream = ViewerStream{};
  EXPECT_TRUE(test::eventually([&] { return encoders.ended(); }, test::allowing(test::kSessionStart)));
}

}  // namespace
}  // namespace zelk::host
