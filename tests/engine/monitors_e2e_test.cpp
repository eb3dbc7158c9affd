// A hosted session on a PC with two monitors, end to end on loopback: the
// viewer watches the second monitor, opens an extra view of it on a
// connection of its own, and hears of monitors that come and go.
#include <gtest/gtest.h>

#include <regex>

#include "engine/hosted_scene.hpp"
#include "transport/control.hpp"

namespace zelk::session {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using transport::webrtc::ControlMessage;
using M = ControlMessage;

// The SSRC of a screen track, as the offer states it.
std::optional<std::uint32_t> screen_ssrc(std::string_view offer, int screen) {
  std::smatch m;
  const std::string text(offer);
  if (!std::regex_search(text, m, std::regex(fmt::format("a=ssrc:(\\d+) msid:zelk-remote screen-{}\\b", screen))))
    return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(m[1]));
}

std::size_t screen_tracks(std::string_view offer) {
  const std::string text(offer);
  const std::regex line("m=video ");
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), line),
                                                std::sregex_iterator()));
}

bool send(test::WebrtcViewer& viewer, const ControlMessage& message) {
  auto text = transport::webrtc::control_message_text(message);
  return text && viewer.send_text("control", *text);
}

// The next control message of type T for which `match` holds, others skipped;
// `between` runs while nothing has come yet (to move the engine's clock).
template <class T>
std::optional<T> next_control(test::WebrtcViewer& viewer, std::function<bool(const T&)> match = {},
                              std::function<void()> between = {},
                              std::chrono::milliseconds limit = test::allowing(test::kSessionStart)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto text = viewer.next_message("control", between ? 500ms : 2s);
    if (!text) {
      if (between) between();
      continue;
    }
    auto message = transport::webrtc::parse_control_message(*text);
    if (!message) continue;
    if (const T* got = message->get_if<T>(); got && (!match || match(*got))) return *got;
  }
  return std::nullopt;
}

std::string names(const M::Monitors& m) {
  std::string out;
  for (const auto& info : m.list)
    out += fmt::format("{}@{},{} {}x{}; ", info.name, info.x, info.y, info.width, info.height);
  return out;
}

std::uint64_t frames_of(const test::ViewerSeen& seen, std::optional<std::uint32_t> ssrc) {
  if (!ssrc) return 0;
  auto it = seen.video_frames.find(*ssrc);
  return it == seen.video_frames.end() ? 0 : it->second;
}

// The X screen holds two monitors side by side, A and B, each painted a
// colour of its own, with room to their right for a third.
class Monitors : public HostedScene {
 protected:
  Monitors() : HostedScene("1920x480x24") {}

  void SetUp() override {
    HostedScene::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(xvfb_.xrandr({"--setmonitor", "A", "640/0x480/0+0+0", "screen"}), 0);
    ASSERT_EQ(xvfb_.xrandr({"--setmonitor", "B", "640/0x480/0+640+0", "none"}), 0);
    painter_.fill(0, 0, 640, 480, 0x2040C0);
    painter_.fill(640, 0, 640, 480, 0xE08020);
  }

  // Hosts `viewer` up to the first `monitors` message; returns the host's offer.
  std::string host(test::WebrtcViewer& viewer) {
    id_ = start(fingerprint_);
    auto offer = offer_after_credentials(id_);
    EXPECT_TRUE(offer);
    if (!offer) return {};
    auto sdp = viewer.answer(*offer);
    EXPECT_TRUE(sdp) << sdp.error().text();
    if (!sdp) return {};
    answer(id_, *sdp);
    EXPECT_TRUE(next_event<Event::Hosting>());
    EXPECT_TRUE(viewer.wait_connected(test::allowing(test::kSessionStart)));
    auto first = next_control<M::Monitors>(viewer);
    EXPECT_TRUE(first);
    if (first) {
      EXPECT_EQ(first->list.size(), 2u) << names(*first);
      EXPECT_EQ(first->watching, std::vector<std::uint32_t>{0});
    }
    return *offer;
  }

  // Paints on the monitor that starts at `left` until `viewer` decoded three
  // more frames of the track `ssrc`.
  bool more_frames(test::WebrtcViewer& viewer, std::optional<std::uint32_t> ssrc, int left) {
    const std::uint64_t before = frames_of(viewer.seen(), ssrc);
    unsigned step = 0;
    const bool got = viewer.wait_for(
        [&](const test::ViewerSeen& seen) {
          ++step;
          painter_.fill(left + static_cast<int>(60 + step % 400), 100, 80, 60, 0x10A040 + (step * 0x030201 & 0xFFFF));
          return frames_of(seen, ssrc) >= before + 3;
        },
        test::allowing(test::kSessionStart));
    EXPECT_TRUE(got) << test::describe(viewer.seen());
    return got;
  }

  template <class T>
  std::size_t broker_count() {
    std::size_t n = 0;
    for (auto& m : h.broker_received()) n += std::holds_alternative<T>(m) ? 1 : 0;
    return n;
  }

  // Moves the engine's clock one period of the monitor watch at a time, giving
  // the session time to act on each, until `done` holds.
  bool tick_until(const std::function<bool()>& done) {
    for (int i = 0; i < 30; ++i) {
      if (test::eventually(done, 3s)) return true;
      h.clock().advance(2s);
    }
    return done();
  }

  void end_session() {
    h.command(command::End{});
    auto ended = next_event<Event::Ended>();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->summary) << ended->reason;
  }

  std::string id_;
};

TEST_F(Monitors, WatchingTheSecondMonitorStreamsItsTrack) {
  test::WebrtcViewer viewer;
  const std::string offer = host(viewer);
  ASSERT_FALSE(offer.empty());
  const auto b_track = screen_ssrc(offer, 1);
  ASSERT_TRUE(b_track) << offer;

  ASSERT_TRUE(send(viewer, M::Watch{{1}}));
  auto now = next_control<M::Monitors>(viewer);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->watching, std::vector<std::uint32_t>{1});
  ASSERT_EQ(now->list.size(), 2u) << names(*now);
  EXPECT_EQ(now->list[1].name, "B");
  EXPECT_EQ(now->list[1].x, 640);
  EXPECT_TRUE(more_frames(viewer, b_track, 640));
  end_session();
}

TEST_F(Monitors, AnExtraViewStreamsOnItsOwnConnectionAndNoMoreOpenThanMonitors) {
  test::WebrtcViewer viewer;
  const std::string main_offer = host(viewer);
  ASSERT_FALSE(main_offer.empty());

  // The view is negotiated over the main control channel.
  ASSERT_TRUE(send(viewer, M::OpenView{1, 1}));
  auto offer = next_control<M::ViewOffer>(viewer);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->view, 1u);
  EXPECT_EQ(screen_tracks(offer->sdp), 2u) << "one track per monitor";
  test::WebrtcViewer window;
  auto sdp = window.answer(offer->sdp);
  ASSERT_TRUE(sdp) << sdp.error().text();
  ASSERT_TRUE(send(viewer, M::ViewAnswer{1, *sdp}));
  ASSERT_TRUE(window.wait_connected(test::allowing(test::kSessionStart)));
  // The view's own channels may still be opening: their wait runs on the engine's clock.
  const auto nudge = [&] { h.clock().advance(100ms); };
  auto grant = next_control<M::Grant>(window, {}, nudge);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->grants, (Grants{true, true, true, true}));
  auto shown = next_control<M::Monitors>(window, {}, nudge);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->list.size(), 2u) << names(*shown);
  EXPECT_EQ(shown->watching, std::vector<std::uint32_t>{1});
  EXPECT_TRUE(more_frames(window, screen_ssrc(offer->sdp, 1), 640));

  // A second view (left waiting for its answer) fills the two places; a third
  // is refused, while the second may be opened anew in its own place. Each
  // view that opens asks for relay servers first, in the order of the requests.
  ASSERT_TRUE(send(viewer, M::OpenView{2, 0}));
  auto second = next_control<M::ViewOffer>(viewer);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->view, 2u);
  ASSERT_TRUE(send(viewer, M::OpenView{3, 0}));
  ASSERT_TRUE(send(viewer, M::OpenView{2, 0}));
  auto again = next_control<M::ViewOffer>(viewer);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->view, 2u) << "a third view was opened on two monitors";
  EXPECT_EQ(broker_count<signal::to_broker::TurnRequest>(), 3u) << "a third view asked for relay servers";

  // The viewer closes the window: the view ends and leaves its place to a
  // third view (asked again until the view's end was noticed), and the
  // session goes on.
  ASSERT_TRUE(window.send_text("control", R"({"type":"end"})"));
  std::optional<M::ViewOffer> third;
  for (int i = 0; i < 20 && !third; ++i) {
    ASSERT_TRUE(send(viewer, M::OpenView{3, 0}));
    third = next_control<M::ViewOffer>(viewer, {}, {}, 3s);
  }
  ASSERT_TRUE(third) << "the closed view still holds its place";
  EXPECT_EQ(third->view, 3u);
  ASSERT_TRUE(send(viewer, M::Ping{7}));
  auto pong = next_control<M::Pong>(viewer);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->sent, 7u);
  EXPECT_TRUE(more_frames(viewer, screen_ssrc(main_offer, 0), 0));
  end_session();
}

TEST_F(Monitors, MonitorsThatComeAndGoReachTheViewer) {
  test::WebrtcViewer viewer;
  ASSERT_FALSE(host(viewer).empty());
  // The watch lists the monitors every 2 s of the engine's clock.
  const auto tick = [&] { h.clock().advance(2s); };
  const auto count_is = [](std::size_t n) { return [n](const M::Monitors& m) { return m.list.size() == n; }; };

  ASSERT_EQ(xvfb_.xrandr({"--delmonitor", "B"}), 0);
  auto fewer = next_control<M::Monitors>(viewer, count_is(1), tick);
  ASSERT_TRUE(fewer);
  EXPECT_EQ(fewer->list[0].name, "A");
  EXPECT_EQ(fewer->watching, std::vector<std::uint32_t>{0});

  ASSERT_EQ(xvfb_.xrandr({"--setmonitor", "B", "640/0x480/0+640+0", "none"}), 0);
  auto back = next_control<M::Monitors>(viewer, count_is(2), tick);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->list[1].name, "B");
  EXPECT_EQ(back->list[1].x, 640);
  EXPECT_EQ(back->watching, std::vector<std::uint32_t>{0});

  // A third monitor is one more than the connection has tracks: the session
  // offers the viewer a new connection through the broker, one track each.
  ASSERT_EQ(xvfb_.xrandr({"--setmonitor", "C", "640/0x480/0+1280+0", "none"}), 0);
  const std::size_t offers = broker_count<signal::to_broker::Offer>();
  // Once it asked for relay servers the clock stays: the attempt has 10 s of it.
  ASSERT_TRUE(tick_until([&] { return broker_count<signal::to_broker::TurnRequest>() > 0; }));
  ASSERT_TRUE(test::eventually([&] { return broker_count<signal::to_broker::Offer>() > offers; },
                               test::allowing(test::kSessionStart)));
  std::string renewed_offer;
  for (auto& m : h.broker_received())
    if (auto* o = std::get_if<signal::to_broker::Offer>(&m)) renewed_offer = o->sdp;
  EXPECT_EQ(screen_tracks(renewed_offer), 3u);

  test::WebrtcViewer renewed;
  auto sdp = renewed.answer(renewed_offer);
  ASSERT_TRUE(sdp) << sdp.error().text();
  answer(id_, *sdp);
  auto link = host_event<Event::Link>();
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->up);
  ASSERT_TRUE(renewed.wait_connected(test::allowing(test::kSessionStart)));
  EXPECT_TRUE(next_control<M::Grant>(renewed));
  auto all = next_control<M::Monitors>(renewed);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->list.size(), 3u) << names(*all);
  EXPECT_EQ(all->list[2].name, "C");
  EXPECT_EQ(all->watching, std::vector<std::uint32_t>{0}) << "the watched monitor stays watched";
  EXPECT_TRUE(next_control<M::Capabilities>(renewed));
  EXPECT_TRUE(more_frames(renewed, screen_ssrc(renewed_offer, 0), 0));
  end_session();
}

}  // namespace
}  // namespace zelk::session
