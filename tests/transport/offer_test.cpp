#include "transport/offer.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::transport::webrtc {
namespace {

constexpr std::string_view kFingerprint = "F3C4DEA123F6910D376DAE6D525F23214227257F15AA70315651A0534D02472C";

// --- The offer's corrections ---

TEST(OfferRewrite, FingerprintLinesCarryTheCertificatesHash) {
  const std::string sdp =
      "v=0\r\n"
      "a=fingerprint:sha-256 00:11:22\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 98\r\n"
      "a=fingerprint:sha-256 33:44\r\n";
  EXPECT_EQ(rewrite_offer(sdp, kFingerprint, {}),
            "v=0\r\n"
            "a=fingerprint:sha-256 F3:C4:DE:A1:23:F6:91:0D:37:6D:AE:6D:52:5F:23:21:42:27:25:7F:15:AA:70:31:56:51:A0:53:"
            "4D:02:47:2C\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 98\r\n"
            "a=fingerprint:sha-256 F3:C4:DE:A1:23:F6:91:0D:37:6D:AE:6D:52:5F:23:21:42:27:25:7F:15:AA:70:31:56:51:A0:53:"
            "4D:02:47:2C\r\n");
}

TEST(OfferRewrite, StackTrackNamesBecomeTrackIdsAsWholeWords) {
  const std::vector<TrackRename> renames = {{"webrtctransceiver1", "screen-0"}, {"webrtctransceiver12", "sound"}};
  const std::string sdp =
      "a=msid:zelk-remote webrtctransceiver1\r\n"
      "a=ssrc:7 msid:zelk-remote webrtctransceiver1\r\n"
      "a=msid:zelk-remote webrtctransceiver12\r\n"
      "a=ssrc:9 cname:webrtctransceiver1x\r\n";
  EXPECT_EQ(rewrite_offer(sdp, kFingerprint, renames),
            "a=msid:zelk-remote screen-0\r\n"
            "a=ssrc:7 msid:zelk-remote screen-0\r\n"
            "a=msid:zelk-remote sound\r\n"
            "a=ssrc:9 cname:webrtctransceiver1x\r\n");
}

TEST(OfferRewrite, FeedbackFollowsTheRegistrationOrderPerPayloadType) {
  const std::string sdp =
      "m=video 9 UDP/TLS/RTP/SAVPF 98 99\r\n"
      "a=rtpmap:98 VP9/90000\r\n"
      "a=rtcp-fb:98 nack\r\n"
      "a=rtcp-fb:98 nack pli\r\n"
      "a=fmtp:98 profile-id=0\r\n"
      "a=rtcp-fb:98 transport-cc\r\n"
      "a=rtcp-fb:99 nack\r\n"
      "a=rtcp-fb:98 goog-remb\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=rtcp-fb:111 transport-cc\r\n";
  EXPECT_EQ(rewrite_offer(sdp, kFingerprint, {}),
            "m=video 9 UDP/TLS/RTP/SAVPF 98 99\r\n"
            "a=rtpmap:98 VP9/90000\r\n"
            "a=rtcp-fb:98 goog-remb\r\n"
            "a=rtcp-fb:98 nack\r\n"
            "a=fmtp:98 profile-id=0\r\n"
            "a=rtcp-fb:98 nack pli\r\n"
            "a=rtcp-fb:98 transport-cc\r\n"
            "a=rtcp-fb:99 nack\r\n"
            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
            "a=rtcp-fb:111 transport-cc\r\n");
}

// --- The answer ---

TEST(AnswerMedia, ReadsFirstFormatAndExtensionIdsPerMLine) {
  const std::string answer =
      "v=0\r\n"
      "a=group:BUNDLE v0 v1 a2\r\n"
      "a=extmap:5 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 100 98\r\n"
      "a=extmap:7/recvonly http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
      "a=extmap:5 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=mid:v0\r\n"
      "m=video 0 UDP/TLS/RTP/SAVPF 98\r\n"
      "a=mid:rejected\r\n"
      "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=mid:a2\r\n"
      "a=extmap:15 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const std::vector<AnswerMedia> media = read_answer_media(answer);
  ASSERT_EQ(media.size(), 4u);
  EXPECT_EQ(media[0].kind, "video");
  EXPECT_EQ(media[0].payload_type, 100);
  EXPECT_EQ(media[0].extensions, (RtpExtensionIds{7, 5}));
  EXPECT_EQ(media[1].payload_type, std::nullopt) << "a rejected m-line has no codec";
  EXPECT_EQ(media[2].kind, "audio");
  EXPECT_EQ(media[2].payload_type, 111) << "a bundled m-line may have port 0";
  EXPECT_EQ(media[2].extensions, RtpExtensionIds{}) << "id 15 does not fit the one-byte form";
  EXPECT_EQ(media[3].kind, "application");
  EXPECT_EQ(media[3].payload_type, std::nullopt);
}

// --- ICE servers ---

struct IceCase {
  const char* what;
  std::vector<session::IceServerJson> servers;
  bool relay_only;
  std::optional<std::string> stun;
  std::vector<std::string> turn;
  std::vector<std::string> unused;
};

TEST(IceSettings, ConvertsTheBrokersUrls) {
  const std::vector<IceCase> cases = {
      {"none", {}, false, std::nullopt, {}, {}},
      {"stun query dropped",
       {{{"stun:stun.example.org:3478?transport=udp"}, "", ""}},
       false,
       "stun://stun.example.org:3478",
       {},
       {}},
      {"first stun only",
       {{{"stun:a.example:1", "stun:b.example:2"}, "", ""}, {{"STUN:c.example"}, "", ""}},
       false,
       "stun://a.example:1",
       {},
       {"stun:b.example:2", "STUN:c.example"}},
      {"turn keeps its query, credentials escaped",
       {{{"turn:relay.example:3478?transport=udp", "turns:[::1]:5349"}, "us:er", "p%ss w@rd"}},
       true,
       std::nullopt,
       {"turn://us%3Aer:p%25ss%20w%40rd@relay.example:3478?transport=udp", "turns://us%3Aer:p%25ss%20w%40rd@[::1]:5349"},
       {}},
  };
  for (const IceCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto settings = ice_settings(c.servers, c.relay_only);
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(settings->stun_server, c.stun);
    EXPECT_EQ(settings->turn_servers, c.turn);
    EXPECT_EQ(settings->unused_stun, c.unused);
  }
}

TEST(IceSettings, RelayOnlyWithoutTurnFailsWithTheRelayText) {
  for (const auto& servers : {std::vector<session::IceServerJson>{},
                              std::vector<session::IceServerJson>{{{"stun:stun.example.org:3478"}, "", ""}}}) {
    auto settings = ice_settings(servers, true);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().text(),
              "Relay-only ICE transport policy configured, but no TURN/TURNS servers are available");
  }
}

TEST(IceSettings, UnreadableUrlsFail) {
  for (const char* url : {"stun", "stun:", "http://example.org", "turn:host:0", "turn:host:99999", "turn:[::1",
                          "stun:host:", "turn:user@host:3478"}) {
    SCOPED_TRACE(url);
    auto settings = ice_settings(std::vector<session::IceServerJson>{{{url}, "u", "p"}}, false);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().text(), std::string("invalid ICE server URL: ") + url);
  }
}

}  // namespace
}  // namespace zelk::transport::webrtc
