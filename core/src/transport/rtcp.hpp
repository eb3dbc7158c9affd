// Reading the RTCP a viewer sends back: one compound packet (as the RTP
// session hands it over, already decrypted) becomes the list of feedback
// packets the host acts on, each with the SSRCs of the media it concerns.
// Pure parsing over bytes; nothing here knows the WebRTC stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace zelk::transport::webrtc {

// Picture loss indication: the viewer lost a picture of `media_ssrc` and asks
// for a key frame.
struct PictureLoss {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  friend bool operator==(const PictureLoss&, const PictureLoss&) = default;
};

// Full intra request: a key frame for each SSRC listed.
struct FullIntraRequest {
  struct Entry {
    std::uint32_t ssrc = 0;
    std::uint8_t sequence = 0;  // lets the sender tell a repeated request from a new one
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::uint32_t sender_ssrc = 0;
  std::vector<Entry> entries;
  friend bool operator==(const FullIntraRequest&, const FullIntraRequest&) = default;
};

// Receiver estimated maximum bitrate: the viewer's estimate of the rate the
// path carries, for the SSRCs listed.
struct Remb {
  std::uint32_t sender_ssrc = 0;
  std::uint64_t bitrate = 0;  // bits per second; saturates at the u64 maximum
  std::vector<std::uint32_t> ssrcs;
  friend bool operator==(const Remb&, const Remb&) = default;
};

// One reception report block: how the stream `media_ssrc` arrives.
struct ReportBlock {
  std::uint32_t media_ssrc = 0;
  std::uint8_t fraction_lost = 0;    // lost share since the last report, in 1/256
  std::int32_t cumulative_lost = 0;  // may be negative when duplicates arrived
  std::uint32_t highest_sequence = 0;  // extended: cycles in the upper 16 bits
  std::uint32_t jitter = 0;            // in RTP timestamp units
  friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
};

// The report blocks of a receiver report, or of a sender report (a viewer that
// also sends carries its reception reports there).
struct ReceiverReport {
  std::uint32_t reporter_ssrc = 0;
  std::vector<ReportBlock> blocks;
  friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

// Generic NACK: the RTP packets of `media_ssrc` the viewer misses, expanded
// from the (PID, BLP) pairs in the order they were listed.
struct Nack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<std::uint16_t> sequence_numbers;
  friend bool operator==(const Nack&, const Nack&) = default;
};

// One feedback packet of a compound packet. Packet types the host does not
// act on (SDES, BYE, APP, transport-wide feedback, ...) give no item.
using RtcpItem = std::variant<PictureLoss, FullIntraRequest, Remb, ReceiverReport, Nack>;

// A compound packet that does not hold together: `offset` is where the faulty
// RTCP packet starts.
struct RtcpError {
  std::string reason;
  std::size_t offset = 0;

  // "malformed RTCP packet at byte {offset}: {reason}"
  std::string text() const;
  friend bool operator==(const RtcpError&, const RtcpError&) = default;
};

// The items of one compound RTCP packet, in packet order. Any packet that is
// cut short, has a wrong version or padding, or whose length does not cover
// its own fields rejects the whole compound packet: a sender that garbles one
// packet is not trusted for the rest.
Result<std::vector<RtcpItem>, RtcpError> parse_rtcp(std::span<const std::uint8_t> compound);

// Whether the item asks for a key frame of `ssrc` (a PLI for it, or a FIR
// with an entry for it).
bool asks_key_frame(const RtcpItem& item, std::uint32_t ssrc);

// The first report block about `ssrc` in a receiver report, or null.
const ReportBlock* report_for(const ReceiverReport& report, std::uint32_t ssrc);

// Whether any item of a compound packet concerns `ssrc` (a PLI, FIR entry,
// REMB, report block or NACK naming it): the packet reaches that SSRC's track.
bool mentions(std::span<const RtcpItem> items, std::uint32_t ssrc);

}  // namespace zelk::transport::webrtc
