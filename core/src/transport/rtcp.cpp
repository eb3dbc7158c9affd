/*
 * Turns one compound RTCP packet into RtcpItem values. parse_rtcp walks the packets in turn,
 * checks each one's header, length and padding, strips the padding and passes the body to the
 * reader for that packet type. It appends whatever items the reader returns, in packet order. A
 * reader's error string is wrapped with the start offset of the failing packet, so one bad packet
 * fails the whole compound packet. asks_key_frame, report_for and mentions then match the parsed
 * items to a stream by SSRC.
 */
#include "transport/rtcp.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/format.h>

namespace zelk::transport::webrtc {
namespace {

constexpr std::uint8_t kSenderReport = 200;
constexpr std::uint8_t kReceiverReport = 201;
constexpr std::uint8_t kTransportFeedback = 205;  // RTPFB
constexpr std::uint8_t kPayloadFeedback = 206;    // PSFB
constexpr std::uint8_t kGenericNack = 1;          // RTPFB format
constexpr std::uint8_t kPli = 1;                  // PSFB formats
constexpr std::uint8_t kFir = 4;
constexpr std::uint8_t kAppLayer = 15;

constexpr std::size_t kHeader = 4;
constexpr std::size_t kReportBlock = 24;
constexpr std::size_t kSenderInfo = 20;

// Big-endian reads with no bounds check of their own: each caller has already checked that `at`
// plus the width fits the span.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t u24(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 16 | std::uint32_t{b[at + 1]} << 8 | b[at + 2];
}

std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | u24(b, at + 1);
}

// `body` is one packet without its 4-byte header and padding; every read below
// is checked against its size first.
struct Packet {
  std::uint8_t count;  // RC or FMT
  std::uint8_t type;
  std::span<const std::uint8_t> body;
};

using ItemResult = Result<std::vector<RtcpItem>, std::string>;

ItemResult report_blocks(const Packet& p) {
  // Sender reports put 20 bytes of sender info between the reporter SSRC and the blocks. An SR
  // with two blocks needs a body of 4 + 20 + 2 * 24 = 72 bytes; an RR with one block needs 28.
  const std::size_t info = p.type == kSenderReport ? kSenderInfo : 0;
  // Anything after the blocks is a profile-specific extension, which we skip.
  if (p.body.size() < 4 + info + p.count * kReportBlock) return fail(std::string("report blocks exceed the packet"));
  ReceiverReport report{.reporter_ssrc = u32(p.body, 0), .blocks = {}};
  for (std::size_t i = 0; i < p.count; ++i) {
    const std::size_t at = 4 + info + i * kReportBlock;
    std::uint32_t lost = u24(p.body, at + 5);
    // Cumulative loss is a signed 24-bit field: 0xFFFFFF widens to 0xFFFFFFFF and reads as -1,
    // while 0x000005 stays 5.
    if (lost & 0x800000) lost |= 0xFF000000;  // 24-bit two's complement
    report.blocks.push_back({.media_ssrc = u32(p.body, at),
                             .fraction_lost = p.body[at + 4],
                             .cumulative_lost = static_cast<std::int32_t>(lost),
                             .highest_sequence = u32(p.body, at + 8),
                             .jitter = u32(p.body, at + 12)});
  }
  std::vector<RtcpItem> items;
  // A report with RC 0 gives no item, so callers never see a ReceiverReport without blocks.
  if (!report.blocks.empty()) items.emplace_back(std::move(report));
  return items;
}

ItemResult transport_feedback(const Packet& p) {
  // The size check comes before the FMT check, so a transport feedback packet of an ignored format
  // still fails the whole compound packet when its body is shorter than 8 bytes.
  if (p.body.size() < 8) return fail(std::string("feedback packet shorter than its two SSRCs"));
  if (p.count != kGenericNack) return std::vector<RtcpItem>{};
  Nack nack{.sender_ssrc = u32(p.body, 0), .media_ssrc = u32(p.body, 4), .sequence_numbers = {}};
  // The body is whole 32-bit words, so the FCI is whole (PID, BLP) pairs.
  for (std::size_t at = 8; at + 4 <= p.body.size(); at += 4) {
    const std::uint16_t pid = u16(p.body, at);
    const std::uint16_t blp = u16(p.body, at + 2);
    nack.sequence_numbers.push_back(pid);
    // For each set bit n of BLP the number PID + n + 1 is added, wrapping at 16 bits. PID 100 with
    // BLP 0x0005 gives 100, 101, 103; PID 65535 with bit 0 set gives 65535, 0.
    for (unsigned bit = 0; bit < 16; ++bit) {
      if (blp & (1u << bit)) nack.sequence_numbers.push_back(static_cast<std::uint16_t>(pid + bit + 1));
    }
  }
  // A body of exactly the two SSRCs lists no pair, and it is rejected rather than returned as an
  // empty NACK.
  if (nack.sequence_numbers.empty()) return fail(std::string("NACK without entries"));
  return std::vector<RtcpItem>{std::move(nack)};
}

// The bitrate is an 18-bit mantissa shifted left by a 6-bit exponent: mantissa 1000 with exponent
// 10 gives 1,024,000. A shift that would lose high bits saturates instead; with exponent 63, any
// mantissa above 1 saturates.
std::uint64_t remb_bitrate(std::uint32_t mantissa, unsigned exponent) {
  if (mantissa == 0) return 0;
  if (exponent >= 64 || mantissa > std::numeric_limits<std::uint64_t>::max() >> exponent) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return std::uint64_t{mantissa} << exponent;
}

ItemResult payload_feedback(const Packet& p) {
  if (p.body.size() < 8) return fail(std::string("feedback packet shorter than its two SSRCs"));
  const std::uint32_t sender = u32(p.body, 0);
  // The FCI starts after the sender and media SSRCs. FIR and REMB ignore the media SSRC field and
  // name their streams inside the FCI.
  const auto fci = p.body.subspan(8);
  switch (p.count) {
    case kPli:
      return std::vector<RtcpItem>{PictureLoss{.sender_ssrc = sender, .media_ssrc = u32(p.body, 4)}};
    case kFir: {
      // Each FIR entry is 8 bytes: the SSRC, a one-byte sequence number, then three bytes that are
      // skipped.
      if (fci.empty() || fci.size() % 8 != 0) return fail(std::string("FIR entries are not whole"));
      FullIntraRequest fir{.sender_ssrc = sender, .entries = {}};
      for (std::size_t at = 0; at < fci.size(); at += 8) fir.entries.push_back({u32(fci, at), fci[at + 4]});
      return std::vector<RtcpItem>{std::move(fir)};
    }
    case kAppLayer: {
      static constexpr std::uint8_t kRemb[] = {'R', 'E', 'M', 'B'};
      // Application-layer feedback without the "REMB" tag is ignored, not rejected.
      if (fci.size() < 4 || !std::equal(std::begin(kRemb), std::end(kRemb), fci.begin())) {
        return std::vector<RtcpItem>{};
      }
      if (fci.size() < 8) return fail(std::string("REMB shorter than its bitrate"));
      // FCI byte 4 counts the SSRCs. Bytes 5 to 7 hold the exponent in the top six bits and the
      // mantissa in the low eighteen. The SSRC list starts at byte 8.
      const std::size_t count = fci[4];
      if (fci.size() < 8 + 4 * count) return fail(std::string("REMB SSRC list exceeds the packet"));
      const std::uint32_t rate = u24(fci, 5);
      Remb remb{.sender_ssrc = sender, .bitrate = remb_bitrate(rate & 0x3FFFF, rate >> 18), .ssrcs = {}};
      for (std::size_t i = 0; i < count; ++i) remb.ssrcs.push_back(u32(fci, 8 + 4 * i));
      return std::vector<RtcpItem>{std::move(remb)};
    }
    default:
      return std::vector<RtcpItem>{};
  }
}

}  // namespace

std::string RtcpError::text() const { return fmt::format("malformed RTCP packet at byte {}: {}", offset, reason); }

Result<std::vector<RtcpItem>, RtcpError> parse_rtcp(std::span<const std::uint8_t> compound) {
  if (compound.empty()) return fail(RtcpError{"empty packet", 0});
  std::vector<RtcpItem> items;
  std::size_t offset = 0;
  while (offset < compound.size()) {
    const auto rest = compound.subspan(offset);
    // The lambda reads `offset` when it is called, so each error names the start of the packet
    // being read.
    auto error = [&](std::string reason) { return fail(RtcpError{std::move(reason), offset}); };
    if (rest.size() < kHeader) return error("header cut short");
    if (rest[0] >> 6 != 2) return error(fmt::format("version {} instead of 2", rest[0] >> 6));
    // The length field counts 32-bit words minus one: a field of 7 means 32 bytes including the
    // header. A field of 0 still gives the 4-byte header, so the loop always advances.
    const std::size_t size = (std::size_t{u16(rest, 2)} + 1) * 4;
    if (size > rest.size()) return error(fmt::format("length {} exceeds the {} bytes left", size, rest.size()));
    std::size_t padding = 0;
    if (rest[0] & 0x20) {
      // With the P bit set, the last byte counts the padding, itself included. It must be at least
      // 1 and leave the 4-byte header whole, so a 32-byte packet accepts 1 to 28.
      padding = rest[size - 1];
      if (padding == 0 || padding > size - kHeader) return error(fmt::format("padding of {} bytes", padding));
    }
    const Packet packet{.count = static_cast<std::uint8_t>(rest[0] & 0x1F),
                        .type = rest[1],
                        .body = rest.subspan(kHeader, size - kHeader - padding)};
    // Packet types without a reader still pass the header, length and padding checks above, but
    // add no item.
    ItemResult found = std::vector<RtcpItem>{};
    switch (packet.type) {
      case kSenderReport:
      case kReceiverReport: found = report_blocks(packet); break;
      case kTransportFeedback: found = transport_feedback(packet); break;
      case kPayloadFeedback: found = payload_feedback(packet); break;
      default: break;
    }
    if (!found) return error(std::move(found.error()));
    std::move(found->begin(), found->end(), std::back_inserter(items));
    offset += size;
  }
  return items;
}

bool asks_key_frame(const RtcpItem& item, std::uint32_t ssrc) {
  if (const auto* pli = std::get_if<PictureLoss>(&item)) return pli->media_ssrc == ssrc;
  if (const auto* fir = std::get_if<FullIntraRequest>(&item)) {
    return std::any_of(fir->entries.begin(), fir->entries.end(), [&](const auto& e) { return e.ssrc == ssrc; });
  }
  return false;
}

const ReportBlock* report_for(const ReceiverReport& report, std::uint32_t ssrc) {
  const auto it = std::find_if(report.blocks.begin(), report.blocks.end(),
                               [&](const ReportBlock& b) { return b.media_ssrc == ssrc; });
  return it == report.blocks.end() ? nullptr : &*it;
}

// Sender and reporter SSRCs are never compared; only the media SSRCs an item concerns count.
bool mentions(std::span<const RtcpItem> items, std::uint32_t ssrc) {
  const auto names = [ssrc](const RtcpItem& item) {
    if (const auto* pli = std::get_if<PictureLoss>(&item)) return pli->media_ssrc == ssrc;
    if (const auto* fir = std::get_if<FullIntraRequest>(&item))
      return std::any_of(fir->entries.begin(), fir->entries.end(), [ssrc](const auto& e) { return e.ssrc == ssrc; });
    if (const auto* remb = std::get_if<Remb>(&item))
      return std::find(remb->ssrcs.begin(), remb->ssrcs.end(), ssrc) != remb->ssrcs.end();
    if (const auto* report = std::get_if<ReceiverReport>(&item)) return report_for(*report, ssrc) != nullptr;
    if (const auto* nack = std::get_if<Nack>(&item)) return nack->media_ssrc == ssrc;
    return false;
  };
  return std::any_of(items.begin(), items.end(), names);
}

}  // namespace zelk::transport::webrtc
