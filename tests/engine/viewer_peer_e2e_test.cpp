// What a viewer's side of the connection sends cannot stop the host: an
// answer whose media sections are not the offer's ends only its own request,
// and a busy viewer whose reports fall behind is not taken for gone while its
// messages still arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/broker_peer.hpp"
#include "engine/hosted_scene.hpp"
#include "transport/peer.hpp"

namespace zelk::session {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class ViewerPeerEndToEnd : public HostedScene {
 protected:
  // A session through the viewer's road, its screen arriving at `viewer`.
  void start_session(test::WebrtcViewer& viewer) {
    ASSERT_FALSE(start_through_road(viewer).empty());
    ASSERT_TRUE(host_event<Event::Hosting>());
    ASSERT_TRUE(screen_arrives(viewer, 1)) << test::describe(viewer.seen());
  }

  // Whether the host announced its link to the viewer down since the last
  // look; the host's clock stands.
  bool link_went_down() {
    while (auto m = h.next(10ms)) {
      if (const auto* e = std::get_if<Event>(&m->value)) {
        if (const auto* link = std::get_if<Event::Link>(&e->kind); link && !link->up) return true;
      }
    }
    return false;
  }
};

// An SDP text cut before each "m=" line: the session part, then one text per
// media section.
std::vector<std::string> sections_of(const std::string& sdp) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at = sdp.find("\nm="); at != std::string::npos; at = sdp.find("\nm=", at + 1)) {
    parts.push_back(sdp.substr(start, at + 1 - start));
    start = at + 1;
  }
  parts.push_back(sdp.substr(start));
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += part;
  return text;
}

// The outcome of a start on `engine`: the reason of its Ended, or "hosting".
// Its clock moves on meanwhile, so that the connect step's limit can pass.
std::optional<std::string> start_outcome(Harness& engine) {
  std::optional<std::string> outcome;
  test::eventually(
      [&] {
        engine.clock().advance(50ms);
        while (auto m = engine.next(10ms)) {
          if (auto reason = ended_reason(*m)) outcome = reason;
          if (const auto* e = std::get_if<Event>(&m->value); e && std::holds_alternative<Event::Hosting>(e->kind))
            outcome = "hosting";
        }
        return outcome.has_value();
      },
      120s);
  return outcome;
}

// The answers a viewer or the broker may send, one request each on one
// engine: each unfit answer ends its own request with its text, and the
// engine goes on to serve the next.
TEST_F(ViewerPeerEndToEnd, AnAnswerThatDoesNotFitTheOfferEndsOnlyItsOwnRequest) {
  using Edit = std::function<std::string(const std::string&)>;
  const auto replaced = [](const char* pattern, const char* by) -> Edit {
    return [=](const std::string& sdp) { return std::regex_replace(sdp, std::regex(pattern), by); };
  };
  const Edit reversed = [](const std::string& sdp) {
    auto parts = sections_of(sdp);
    std::reverse(parts.begin() + 1, parts.end());
    return joined(parts);
  };
  // The screen's section again, under the data channels' mid, in their place.
  const Edit screen_for_channels = [](const std::string& sdp) {
    auto parts = sections_of(sdp);
    const std::regex mid("a=mid:[^\r\n]*");
    std::smatch channels_mid;
    std::regex_search(parts.back(), channels_mid, mid);
    parts.back() = std::regex_replace(parts[1], mid, channels_mid.str());
    return joined(parts);
  };
  struct Case {
    std::string_view name;
    Edit edit;
    std::string_view outcome;  // the start of the reason, or "hosting"
  };
  constexpr std::string_view kUnfit = "handshake failed: the answer does not match the offer: ";
  const std::vector<Case> cases = {
      {"the sections in the reverse order", reversed, kUnfit},
      {"a screen's section in the data channels' place", screen_for_channels, kUnfit},
      {"the sections under other mids", replaced("(a=mid:|a=group:BUNDLE.*)(video|audio|application)", "$1x$2"),
       kUnfit},
      {"a direction that cannot meet the offer's", replaced("a=recvonly", "a=sendonly"),
       "handshake failed: Cannot intersect dtls setup attributes"},
      {"the sound declined", replaced("m=audio [0-9]+", "m=audio 0"), "hosting"},
      {"the answer as the viewer made it", [](const std::string& sdp) { return sdp; }, "hosting"},
  };
  h.local_address = loopback;
  h.run();
  auto online = h.next_of<Presence>();
  ASSERT_TRUE(online && online->id);
  const std::string host = *online->id;
  BrokerPeer viewer(h.broker(), std::string(kViewerId));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    viewer.send(signal::to_broker::SessionRequest{host, viewer.attest(fingerprint_)});
    ASSERT_TRUE(host_event<Event::Incoming>());
    h.command(command::Decide{true, Grants{true, true, true, true}});
    auto offer = viewer.next_offer();
    ASSERT_TRUE(offer);
    test::WebrtcViewer screen;  // its certificate is the attested one
    auto sdp = screen.answer(offer->sdp);
    ASSERT_TRUE(sdp) << sdp.error().text();
    viewer.send(signal::to_broker::Answer{host, c.edit(*sdp)});
    auto outcome = start_outcome(h);
    ASSERT_TRUE(outcome) << "the request neither ended nor became a session";
    EXPECT_TRUE(outcome->starts_with(c.outcome)) << *outcome;
    if (*outcome == "hosting") {
      h.command(command::End{});
      ASSERT_TRUE(next_event<Event::Ended>());
    }
  }
}

// The first connection's silence limit runs on the real clock.
constexpr auto kPastTheLimit = 2 * transport::webrtc::kRtcpSilenceLimit;

// A busy viewer whose receiver reports are held back past the silence limit
// while its control messages keep arriving is still there: no loss, and its
// end ends the session at once rather than waiting for a replacement.
TEST_F(ViewerPeerEndToEnd, AViewerWhoseMessagesArriveIsNotLostWhileItsReportsAreHeldBack) {
  test::WebrtcViewer viewer(attested_viewer_options());
  start_session(viewer);
  if (HasFatalFailure()) return;

  viewer.hold_rtcp();
  const auto until = std::chrono::steady_clock::now() + kPastTheLimit;
  for (int ping = 1; std::chrono::steady_clock::now() < until; ++ping) {
    change_screen();  // frames keep going out, so a loss would be seen
    ASSERT_TRUE(viewer.send_text("control", fmt::format(R"({{"type":"ping","sent":{}}})", ping)));
    ASSERT_TRUE(control(viewer, "pong")) << "no answer to ping " << ping;
    ASSERT_FALSE(link_went_down()) << "at ping " << ping;
  }

  ASSERT_TRUE(viewer.send_text("control", R"({"type":"end"})"));
  auto ended = host_event<Event::Ended>(30s);
  ASSERT_TRUE(ended) << "the viewer's end did not end the session";
  EXPECT_TRUE(ended->summary) << ended->reason;
}

// A viewer from which nothing arrives (no reports, no messages) is lost, as
// it always was.
TEST_F(ViewerPeerEndToEnd, AViewerFromWhichNothingArrivesIsLost) {
  test::WebrtcViewer viewer(attested_viewer_options());
  start_session(viewer);
  if (HasFatalFailure()) return;

  viewer.hold_rtcp();
  EXPECT_TRUE(test::eventually(
      [&] {
        change_screen();  // the streaming run sees the loss when it has a frame to send
        return link_went_down();
      },
      60s))
      << "the host never found the silent viewer lost";
  h.command(command::End{});
  EXPECT_TRUE(host_event<Event::Ended>());
}

}  // namespace
}  // namespace zelk::session
