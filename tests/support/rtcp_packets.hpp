// RTCP feedback as a viewer writes it, for tests that play the viewer's part:
// one packet each, to be sent alone or joined into a compound packet.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace zelk::test {

using RtcpBytes = std::vector<std::uint8_t>;

namespace detail {

inline void put32(RtcpBytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Header (version 2, `count`, `type`, the length in words) and the body.
inline RtcpBytes rtcp_packet(std::uint8_t count, std::uint8_t type, std::initializer_list<std::uint32_t> body) {
  RtcpBytes out{static_cast<std::uint8_t>(0x80 | count), type, 0, static_cast<std::uint8_t>(body.size())};
  for (const std::uint32_t word : body) put32(out, word);
  return out;
}

}  // namespace detail

inline constexpr std::uint32_t kViewerSsrc = 0xAAAA;

inline RtcpBytes pli(std::uint32_t media_ssrc) { return detail::rtcp_packet(1, 206, {kViewerSsrc, media_ssrc}); }

inline RtcpBytes fir(std::uint32_t media_ssrc) {
  return detail::rtcp_packet(4, 206, {kViewerSsrc, 0, media_ssrc, 0x01000000});
}

// An estimate of `bitrate` bit/s for the listed SSRCs, as exponent and 18-bit mantissa.
inline RtcpBytes remb(std::uint64_t bitrate, std::initializer_list<std::uint32_t> media_ssrcs) {
  std::uint32_t exponent = 0;
  while ((bitrate >> exponent) >= (1u << 18)) ++exponent;
  const auto mantissa = static_cast<std::uint32_t>(bitrate >> exponent);
  RtcpBytes out{0x80 | 15, 206, 0, static_cast<std::uint8_t>(4 + media_ssrcs.size())};
  for (const std::uint32_t word : {kViewerSsrc, 0u, 0x52454D42u,
                                   static_cast<std::uint32_t>(media_ssrcs.size()) << 24 | exponent << 18 | mantissa})
    detail::put32(out, word);
  for (const std::uint32_t ssrc : media_ssrcs) detail::put32(out, ssrc);
  return out;
}
inline RtcpBytes remb(std::uint64_t bitrate, std::uint32_t media_ssrc) { return remb(bitrate, {media_ssrc}); }

// A receiver report with one block about `media_ssrc`, `fraction` of 256 lost.
inline RtcpBytes receiver_report(std::uint32_t media_ssrc, std::uint8_t fraction) {
  return detail::rtcp_packet(1, 201, {kViewerSsrc, media_ssrc, std::uint32_t{fraction} << 24, 0x00010000, 0, 0, 0});
}

inline RtcpBytes compound(std::initializer_list<RtcpBytes> packets) {
  RtcpBytes out;
  for (const auto& p : packets) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace zelk::test
