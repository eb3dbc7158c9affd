/*
 * Tests for parse_rtcp and its demux helpers. Small byte builders assemble RTCP packets and
 * compounds by hand. One parameterised suite checks the items each valid input yields, in packet
 * order. Another checks that one bad packet anywhere rejects the whole compound, with the faulty
 * packet's first byte as the error offset. The last two tests call asks_key_frame and report_for
 * on items built directly.
 */
#include "transport/rtcp.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::transport::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends v big-endian, most significant byte first, as every RTCP field is laid out on the wire.
void put32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// One RTCP packet: header with the length computed from `body` (whole words).
Bytes packet(std::uint8_t count, std::uint8_t type, const Bytes& body, bool padded = false) {
  // The first byte holds version 2 in the top two bits (0x80), the padding flag as 0x20 and the
  // count or FMT in the low five bits. The length field holds only body words, since RTCP length
  // leaves out the header word, so a 12-byte body gives 3.
  Bytes out{static_cast<std::uint8_t>(0x80 | (padded ? 0x20 : 0) | count), type};
  const std::size_t words = body.size() / 4;
  out.push_back(static_cast<std::uint8_t>(words >> 8));
  out.push_back(static_cast<std::uint8_t>(words));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes b;
  for (auto v : values) put32(b, v);
  return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A report block for `ssrc`: fraction 0x40, cumulative lost as given (24 bits),
// highest sequence 0x00012345, jitter 77, LSR and DLSR zero.
Bytes block(std::uint32_t ssrc, std::uint32_t lost24) {
  // The second word packs fraction lost into the top byte and cumulative lost below it, so
  // 0xFFFFFE must come back as the signed 24-bit value -2.
  return words({ssrc, 0x40000000 | (lost24 & 0xFFFFFF), 0x00012345, 77, 0, 0});
}

// Body is 1 + 6 + 6 = 13 words: the sender SSRC, then two report blocks.
const Bytes kRr = packet(2, 201, join({words({0xAAAA}), block(1001, 3), block(1003, 0xFFFFFE)}));
// The five words after the sender SSRC fill the sender info that comes before a sender report's
// blocks. The parser is expected to drop them and return only the blocks, as a ReceiverReport.
const Bytes kSr = packet(1, 200, join({words({0xAAAA, 1, 2, 3, 4, 5}), block(1003, 1)}));
const Bytes kPli = packet(1, 206, words({0xAAAA, 1001}));
// After the sender SSRC and a zero media SSRC, each FIR entry is an SSRC followed by a word whose
// top byte is the sequence number, giving 7 and 8.
const Bytes kFir = packet(4, 206, words({0xAAAA, 0, 1001, 0x07000000, 1003, 0x08000000}));
// REMB: 2 SSRCs, exponent 3, mantissa 250000 -> 2,000,000 bit/s.
const Bytes kRemb = packet(15, 206, words({0xAAAA, 0, 0x52454D42, 0x02000000 | (3u << 18) | 250000, 1001, 1003}));
// NACK: PID 100 with BLP bits 0 and 15; PID 65535 with bit 0 (wraps to 0).
const Bytes kNack = packet(1, 205, words({0xAAAA, 1001, (100u << 16) | 0x8001, (65535u << 16) | 0x0001}));

struct ValidCase {
  std::string name;
  Bytes bytes;
  std::vector<RtcpItem> items;
};

class RtcpParseValid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(RtcpParseValid, GivesTheItems) {
  const auto& c = GetParam();
  auto items = parse_rtcp(c.bytes);
  // On failure the error text is streamed, so the parser's message shows in the test output.
  ASSERT_TRUE(items.has_value()) << items.error().text();
  EXPECT_EQ(*items, c.items);
}

// Each instance is named after its case. RembHugeExponentSaturates shifts mantissa 0x3FFFF by 63,
// which must clamp to UINT64_MAX rather than wrap. In PaddingIsSkipped the last byte, 4, strips
// the trailing word and leaves the two PLI words.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtcpParseValid,
    ::testing::Values(
        ValidCase{"PictureLoss", kPli, {PictureLoss{0xAAAA, 1001}}},
        ValidCase{"FirOneItemWithEveryEntry", kFir, {FullIntraRequest{0xAAAA, {{1001, 7}, {1003, 8}}}}},
        ValidCase{"RembBitrateAndSsrcs", kRemb, {Remb{0xAAAA, 2'000'000, {1001, 1003}}}},
        ValidCase{"RembHugeExponentSaturates",
                  packet(15, 206, words({1, 0, 0x52454D42, (63u << 18) | 0x3FFFF})),
                  {Remb{1, UINT64_MAX, {}}}},
        ValidCase{"ReceiverReportBlocksWithSignedLoss",
                  kRr,
                  {ReceiverReport{0xAAAA, {{1001, 0x40, 3, 0x00012345, 77}, {1003, 0x40, -2, 0x00012345, 77}}}}},
        ValidCase{"SenderReportBlocks", kSr, {ReceiverReport{0xAAAA, {{1003, 0x40, 1, 0x00012345, 77}}}}},
        ValidCase{"NackExpandsPidAndBlp", kNack, {Nack{0xAAAA, 1001, {100, 101, 116, 65535, 0}}}},
        ValidCase{"EmptyReceiverReportGivesNothing", packet(0, 201, words({0xAAAA})), {}},
        ValidCase{"OtherTypesGiveNothing",
                  join({packet(1, 202, words({0xAAAA, 0x01024142})),                    // SDES
                        packet(15, 205, words({0xAAAA, 1001, 0x00010002, 0x00000000})),  // transport-wide feedback
                        packet(15, 206, words({0xAAAA, 0, 0x41424344}))}),               // app feedback, not REMB
                  {}},
        ValidCase{"CompoundKeepsPacketOrder",
                  join({kRemb, kRr, kPli}),
                  {Remb{0xAAAA, 2'000'000, {1001, 1003}},
                   ReceiverReport{0xAAAA, {{1001, 0x40, 3, 0x00012345, 77}, {1003, 0x40, -2, 0x00012345, 77}}},
                   PictureLoss{0xAAAA, 1001}}},
        ValidCase{"PaddingIsSkipped", packet(1, 206, words({0xAAAA, 1001, 0x00000004}), true),
                  {PictureLoss{0xAAAA, 1001}}}),
    [](const auto& info) { return info.param.name; });

struct MalformedCase {
  std::string name;
  Bytes bytes;
  std::size_t offset;  // where the faulty packet starts
};

class RtcpParseMalformed : public ::testing::TestWithParam<MalformedCase> {};

// A bad packet fails the whole parse, so items from good packets before it are not returned. The
// offset is the bad packet's first byte, for example 12 when it follows a 12-byte PLI.
TEST_P(RtcpParseMalformed, RejectsTheCompound) {
  const auto& c = GetParam();
  auto items = parse_rtcp(c.bytes);
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error().offset, c.offset);
  EXPECT_TRUE(items.error().text().starts_with("malformed RTCP packet at byte ")) << items.error().text();
}

// Overwrites the header length field so a packet can claim more words than it holds. kPli given 3
// claims 12 body bytes but has only 8.
Bytes with_length(Bytes b, std::uint16_t words) {
  b[2] = static_cast<std::uint8_t>(words >> 8);
  b[3] = static_cast<std::uint8_t>(words);
  return b;
}

// WrongVersion's 0x41 puts version 1 in the top two bits. ZeroPadding uses padding count 0, and
// PaddingPastTheHeader uses 0xFF, more than the packet holds. RembSsrcListPastThePacket announces
// 3 SSRCs but supplies one. ReportCountBeyondBlocks claims 3 blocks and has one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtcpParseMalformed,
    ::testing::Values(
        MalformedCase{"Empty", {}, 0},
        MalformedCase{"HeaderCutShort", {0x81, 206, 0}, 0},
        MalformedCase{"SecondHeaderCutShort", join({kPli, Bytes{0x81}}), kPli.size()},
        MalformedCase{"WrongVersion", join({kPli, Bytes{0x41, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}}), kPli.size()},
        MalformedCase{"LengthPastTheEnd", with_length(kPli, 3), 0},
        MalformedCase{"LastPacketCutShort", join({kRemb, Bytes(kPli.begin(), kPli.end() - 1)}), kRemb.size()},
        MalformedCase{"ZeroPadding", packet(1, 206, words({0xAAAA, 1001, 0}), true), 0},
        MalformedCase{"PaddingPastTheHeader", packet(1, 206, words({0xAAAA, 1001, 0x000000FF}), true), 0},
        MalformedCase{"ReportCountBeyondBlocks", packet(3, 201, join({words({0xAAAA}), block(1, 0)})), 0},
        MalformedCase{"SenderReportWithoutSenderInfo", packet(1, 200, join({words({0xAAAA}), block(1, 0)})), 0},
        MalformedCase{"PliWithoutMediaSsrc", packet(1, 206, words({0xAAAA})), 0},
        MalformedCase{"NackWithoutEntries", packet(1, 205, words({0xAAAA, 1001})), 0},
        MalformedCase{"FirWithHalfAnEntry", packet(4, 206, words({0xAAAA, 0, 1001})), 0},
        MalformedCase{"RembWithoutBitrate", packet(15, 206, words({0xAAAA, 0, 0x52454D42})), 0},
        MalformedCase{"RembSsrcListPastThePacket",
                      packet(15, 206, words({0xAAAA, 0, 0x52454D42, 0x03000000 | 1000, 1001})), 0}),
    [](const auto& info) { return info.param.name; });

// A key-frame request counts only when it names the given SSRC: a PLI by its media SSRC, a FIR by
// any one of its entries. A REMB never asks, even when it lists that SSRC.
TEST(RtcpDemux, KeyFrameRequestsNameTheirSsrc) {
  EXPECT_TRUE(asks_key_frame(PictureLoss{1, 1001}, 1001));
  EXPECT_FALSE(asks_key_frame(PictureLoss{1, 1003}, 1001));
  EXPECT_TRUE(asks_key_frame(FullIntraRequest{1, {{1003, 0}, {1001, 1}}}, 1001));
  EXPECT_FALSE(asks_key_frame(FullIntraRequest{1, {{1003, 0}}}, 1001));
  EXPECT_FALSE(asks_key_frame(Remb{1, 5, {1001}}, 1001));
}

// When one SSRC has several blocks, the first wins, so fraction_lost is 2, not 3. An SSRC with no
// block gives nullptr.
TEST(RtcpDemux, ReportForTakesTheFirstBlockOfTheSsrc) {
  const ReceiverReport report{1, {{1003, 1}, {1001, 2}, {1001, 3}}};
  ASSERT_NE(report_for(report, 1001), nullptr);
  EXPECT_EQ(report_for(report, 1001)->fraction_lost, 2);
  EXPECT_EQ(report_for(report, 1005), nullptr);
}

}  // namespace
}  // namespace zelk::transport::webrtc
