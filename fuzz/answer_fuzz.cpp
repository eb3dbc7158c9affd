// Reads arbitrary bytes as a viewer's answer to an offer of two screens, the
// sound and the data channels, through the check every answer passes before
// the WebRTC stack sees it. Whatever the bytes, the check stays inside them
// (the sanitizers watch that) and either refuses with a text of its own or
// passes; an answer it passes has the offer's sections, so the offer in turn
// passes as an answer to it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "transport/answer.hpp"

namespace fuzz = zelk::fuzz;
namespace webrtc = zelk::transport::webrtc;

namespace {

// The sections of an offer as the host makes it; what the check reads of an
// offer is the kind and the mid of each.
constexpr std::string_view kOffer =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video0 video1 audio2 application3\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 98\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\n"
    "a=mid:video0\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:98 VP9/90000\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 98\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\n"
    "a=mid:video1\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:98 VP9/90000\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\n"
    "a=mid:audio2\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:111 OPUS/48000/2\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\n"
    "a=mid:application3\r\n"
    "a=sctp-port:5000\r\n";

constexpr std::string_view kRefused = "the answer does not match the offer: ";
constexpr std::string_view kUnreadable = "could not parse the answer";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A private copy, so that a read past the end is a heap overflow the
  // sanitizer reports rather than a read into libFuzzer's own buffer.
  const std::string answer(fuzz::input_text(data, size));
  auto checked = webrtc::check_answer(kOffer, answer);
  if (!checked) {
    const std::string text = checked.error().text();
    if (!text.starts_with(kRefused) && text != kUnreadable) fuzz::fault("a refusal without its text", text);
    return 0;
  }
  if (auto back = webrtc::check_answer(answer, kOffer); !back) {
    fuzz::fault("a passed answer does not have the offer's sections", back.error().text());
  }
  return 0;
}
