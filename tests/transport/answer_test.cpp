/*
 * Checks check_answer, which compares an SDP answer against the offer it replies to. Small
 * builders assemble the SDP text: section makes one media section with its kind, port and mid, and
 * sdp puts the session lines in front. One table runs every case through the check, pairing each
 * answer with the exact error text it must yield, or with an empty text for a pass.
 */
#include "transport/answer.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::transport::webrtc {
namespace {

// Application sections get the data-channel protocol and every other kind an RTP one with payload
// 98. Port 9 is the default, and a case passes 0 to mark a section declined.
std::string section(std::string_view kind, std::string_view mid, std::string_view port = "9") {
  const std::string proto = kind == "application" ? "UDP/DTLS/SCTP webrtc-datachannel" : "UDP/TLS/RTP/SAVPF 98";
  return std::string("m=").append(kind).append(" ").append(port).append(" ").append(proto) +
         "\r\nc=IN IP4 0.0.0.0\r\na=mid:" + std::string(mid) + "\r\n";
}

std::string sdp(const std::vector<std::string>& sections) {
  std::string text = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  for (const std::string& s : sections) text += s;
  return text;
}

// The offer every case is checked against: three sections in the order video0, audio1,
// application2.
const std::string kOffer =
    sdp({section("video", "video0"), section("audio", "audio1"), section("application", "application2")});

TEST(AnswerCheck, OnlyAnAnswerWithTheOffersSectionsPasses) {
  struct Case {
    std::string_view name;
    std::string answer;
    std::string error;  // empty: passes
  };
  // Every structural mismatch carries this prefix; only an unparseable answer has a text without
  // it.
  const std::string unfit = "the answer does not match the offer: ";
  // Section numbers in the expected texts count from 1. The count is compared before any section,
  // so a missing or extra section reports only the counts. A wrong kind is reported ahead of the
  // mid: video in the audio slot still carries mid audio1 yet fails on its kind. A declined
  // section with the right kind and mid passes.
  const std::vector<Case> cases = {
      {"the offer's sections", kOffer, ""},
      {"the sound declined", sdp({section("video", "video0"), section("audio", "audio1", "0"),
                                  section("application", "application2")}),
       ""},
      {"the sections reversed",
       sdp({section("application", "application2"), section("audio", "audio1"), section("video", "video0")}),
       unfit + "media section 1 is not the offered video"},
      {"a section left out", sdp({section("video", "video0"), section("application", "application2")}),
       unfit + "it has 2 media sections where the offer has 3"},
      {"a section more",
       sdp({section("video", "video0"), section("audio", "audio1"), section("application", "application2"),
            section("video", "video3")}),
       unfit + "it has 4 media sections where the offer has 3"},
      {"no sections", sdp({}), unfit + "it has 0 media sections where the offer has 3"},
      {"another mid", sdp({section("video", "video0"), section("audio", "x"), section("application", "application2")}),
       unfit + "media section 2 does not carry the offered mid \"audio1\""},
      {"no mid", sdp({section("video", "video0"), "m=audio 9 UDP/TLS/RTP/SAVPF 98\r\n",
                      section("application", "application2")}),
       unfit + "media section 2 does not carry the offered mid \"audio1\""},
      {"two mids in a section",
       sdp({section("video", "video0") + "a=mid:video0\r\n", section("audio", "audio1"),
            section("application", "application2")}),
       unfit + "media section 1 does not carry the offered mid \"video0\""},
      {"nothing", "", "could not parse the answer"},
      {"a zero byte", kOffer + std::string(1, '\0') + section("video", "video3"), "could not parse the answer"},
      {"another kind in place",
       sdp({section("video", "video0"), section("video", "audio1"), section("application", "application2")}),
       unfit + "media section 2 is not the offered audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_answer(kOffer, c.answer);
    // An empty expected error means the check must pass; otherwise the failure text must match
    // exactly, prefix included.
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace zelk::transport::webrtc
