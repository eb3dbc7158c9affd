#include "transport/rtp.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "transport/peer.hpp"
#include "transport/rtp_send.hpp"

namespace zelk::transport::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame_of(std::size_t size) {
  Bytes frame(size);
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return frame;
}

std::string hex(std::span<const std::uint8_t> bytes) { return fmt::format("{:02X}", fmt::join(bytes, " ")); }
std::string head_hex(const Bytes& bytes, std::size_t n) { return hex(std::span(bytes).first(n)); }

// --- VP9 payloads ---

struct PayloadCase {
  std::string name;
  Vp9Picture picture;
  std::size_t frame_size;
  // Per packet: the descriptor in hex and the length of the chunk of frame data after it.
  std::vector<std::pair<std::string, std::size_t>> packets;
};

TEST(Vp9Payloads, DescriptorsAndChunksOfKeyAndDeltaFrames) {
  const std::vector<PayloadCase> cases = {
      {"key frame in one packet", {true, 5, 1920, 1080}, 1000, {{"9E 80 05 10 07 80 04 38", 1000}}},
      {"key frame in two packets",
       {true, 5, 1920, 1080},
       2000,
       {{"9A 80 05 10 07 80 04 38", 1180}, {"94 80 05", 820}}},
      {"key frame in three packets",
       {true, 5, 1920, 1080},
       1180 + 1185 + 10,
       {{"9A 80 05 10 07 80 04 38", 1180}, {"90 80 05", 1185}, {"94 80 05", 10}}},
      {"delta frame in one packet", {false, 5, 1920, 1080}, 500, {{"DC 80 05 02", 500}}},
      {"delta frame in three packets",
       {false, 5, 1920, 1080},
       3000,
       {{"D8 80 05 02", 1184}, {"D0 80 05 02", 1184}, {"D4 80 05 02", 632}}},
      {"a width beyond 16 bits is written as 65,535",
       {true, 5, 70000, 1080},
       10,
       {{"9E 80 05 10 FF FF 04 38", 10}}},
      {"the picture id takes 15 bits", {false, 0x1234, 0, 0}, 1, {{"DC 92 34 02", 1}}},
      {"a 16th bit of the picture id is not written", {false, 0xFFFF, 0, 0}, 1, {{"DC FF FF 02", 1}}},
      {"an empty frame has no payloads", {true, 5, 1920, 1080}, 0, {}},
  };
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = frame_of(c.frame_size);
    const auto payloads = vp9_payloads(frame, c.picture);
    ASSERT_EQ(payloads.size(), c.packets.size());
    Bytes rejoined;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      const auto& [descriptor, chunk] = c.packets[i];
      const std::size_t d = descriptor.size() / 3 + 1;
      ASSERT_EQ(payloads[i].size(), d + chunk) << "packet " << i;
      EXPECT_EQ(hex(std::span(payloads[i]).first(d)), descriptor) << "packet " << i;
      rejoined.insert(rejoined.end(), payloads[i].begin() + static_cast<std::ptrdiff_t>(d), payloads[i].end());
    }
    EXPECT_EQ(rejoined, frame);
  }
}

TEST(Vp9Payloads, NoPayloadExceedsTheLimit) {
  struct Case {
    std::string name;
    bool keyframe;
    std::size_t frame_size;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"a delta frame that fills one payload exactly", false, 1184, {1188}},
      {"one byte more takes a second payload", false, 1185, {1188, 5}},
      {"a key frame that fills its first payload exactly", true, 1180, {1188}},
      {"one byte more goes into a 3-byte-descriptor payload", true, 1181, {1188, 4}},
      {"a 200 KB key frame", true, 200'000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payloads = vp9_payloads(frame_of(c.frame_size), {c.keyframe, 1, 640, 480});
    std::size_t data = 0;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_LE(payloads[i].size(), kMaxRtpPayload);
      data += payloads[i].size() - vp9_descriptor_size(c.keyframe, i == 0);
      if (c.sizes.empty() && i + 1 < payloads.size()) {
        EXPECT_EQ(payloads[i].size(), kMaxRtpPayload) << "only the last payload may be short";
      }
    }
    EXPECT_EQ(data, c.frame_size);
    if (!c.sizes.empty()) {
      std::vector<std::size_t> sizes;
      for (const Bytes& p : payloads) sizes.push_back(p.size());
      EXPECT_EQ(sizes, c.sizes);
    }
  }
}

TEST(Vp9Payloads, HeadroomIsLeftInFrontOfEveryPayload) {
  const Bytes frame = frame_of(2000);
  const auto plain = vp9_payloads(frame, {true, 9, 800, 600});
  const auto roomy = vp9_payloads(frame, {true, 9, 800, 600}, 20);
  ASSERT_EQ(roomy.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(Bytes(roomy[i].begin(), roomy[i].begin() + 20), Bytes(20, 0));
    EXPECT_EQ(Bytes(roomy[i].begin() + 20, roomy[i].end()), plain[i]);
  }
}

TEST(Vp9Payloads, PictureIdWrapsAfter15Bits) {
  EXPECT_EQ(next_picture_id(5), 6);
  EXPECT_EQ(next_picture_id(32767), 0);
}

// --- Timestamps ---

TEST(RtpTimestamps, FromCaptureStamps) {
  struct Case {
    std::uint64_t stamp;
    std::uint32_t video;
    std::uint32_t audio;
  };
  const std::vector<Case> cases = {
      {0, 0, 0},
      {1'000'000, 90'000, 48'000},
      {30'000, 2'700, 1'440},
      {11, 0, 0},  // rounded down: 0.99 and 0.528
      {12, 1, 0},
      {47'721'858'844, 4'294'967'295, 2'290'649'224},
      {47'721'858'845, 0, 2'290'649'224},  // the video clock passes 2^32 after about 13.3 hours
  };
  for (const Case& c : cases) {
    EXPECT_EQ(video_rtp_timestamp(c.stamp), c.video) << c.stamp;
    EXPECT_EQ(audio_rtp_timestamp(c.stamp), c.audio) << c.stamp;
  }
}

TEST(RtpTimestamps, ExactForEveryStampWithoutOverflow) {
  for (const std::uint64_t stamp :
       {std::uint64_t{123'456'789'012'345}, std::uint64_t{1} << 60, std::numeric_limits<std::uint64_t>::max(),
        std::numeric_limits<std::uint64_t>::max() - 77}) {
    const auto wide = static_cast<unsigned __int128>(stamp);
    EXPECT_EQ(video_rtp_timestamp(stamp), static_cast<std::uint32_t>(wide * 90'000 / 1'000'000)) << stamp;
    EXPECT_EQ(audio_rtp_timestamp(stamp), static_cast<std::uint32_t>(wide * 48'000 / 1'000'000)) << stamp;
  }
}

TEST(RtpTimestamps, AudioMarkerStartsATalkSpurt) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> previous;
    std::uint32_t timestamp;
    bool marker;
  };
  const std::vector<Case> cases = {
      {"first packet of the connection", std::nullopt, 960, true},
      {"next 20 ms frame", 960, 1920, false},
      {"two frames on", 0, 1920, false},
      {"just over two frames", 0, 1921, true},
      {"after a gap of 50 ms", 1000, 3400, true},
      {"one frame across the wrap", 0xFFFFFF00u, 0x000002C0u, false},
      {"a gap across the wrap", 0xFFFFFF00u, 0x00000700u, true},
  };
  for (const Case& c : cases) EXPECT_EQ(audio_marker(c.previous, c.timestamp), c.marker) << c.name;
}

// --- Header and extensions ---

TEST(RtpHeaderBytes, FixedHeaderAndOneByteExtensions) {
  const RtpHeader header{.marker = true, .payload_type = 98, .sequence = 0xABCD, .timestamp = 0x01020304,
                         .ssrc = 0xDEADBEEF};
  struct Case {
    std::string name;
    RtpExtensionIds ids;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"no extension", {}, "80 E2 AB CD 01 02 03 04 DE AD BE EF"},
      {"playout delay of zero", {6, std::nullopt}, "90 E2 AB CD 01 02 03 04 DE AD BE EF BE DE 00 01 62 00 00 00"},
      {"transport-wide placeholder, padded", {std::nullopt, 3},
       "90 E2 AB CD 01 02 03 04 DE AD BE EF BE DE 00 01 31 00 00 00"},
      {"both", {6, 3}, "90 E2 AB CD 01 02 03 04 DE AD BE EF BE DE 00 02 62 00 00 00 31 00 00 00"},
      {"ids that do not fit the one-byte form are left out", {15, 0}, "80 E2 AB CD 01 02 03 04 DE AD BE EF"},
      {"the highest one-byte id", {14, 1}, "90 E2 AB CD 01 02 03 04 DE AD BE EF BE DE 00 02 E2 00 00 00 11 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = {0xAA, 0xBB};
    const Bytes packet = build_rtp_packet(header, c.ids, payload);
    ASSERT_EQ(packet.size(), rtp_header_size(c.ids) + payload.size());
    EXPECT_EQ(hex(std::span(packet).first(rtp_header_size(c.ids))), c.bytes);
    EXPECT_EQ(Bytes(packet.end() - 2, packet.end()), payload);
  }
  EXPECT_EQ(hex(build_rtp_packet(RtpHeader{.marker = false, .payload_type = 0xFF, .sequence = 1, .timestamp = 2,
                                           .ssrc = 3},
                                 {}, {})),
            "80 7F 00 01 00 00 00 02 00 00 00 03")
      << "the payload type keeps to its 7 bits";
}

TEST(SequenceNumbers, CountOnAcrossTheWrap) {
  SequenceNumbers numbers(65534);
  EXPECT_EQ(numbers.next(), 65534);
  EXPECT_EQ(numbers.next(), 65535);
  EXPECT_EQ(numbers.peek(), 0);
  EXPECT_EQ(numbers.next(), 0);
  EXPECT_EQ(numbers.next(), 1);
}

// --- History ---

Bytes packet_with_sequence(std::uint16_t sequence, std::uint8_t fill = 0) {
  return build_rtp_packet({.marker = false, .payload_type = 98, .sequence = sequence, .timestamp = 0, .ssrc = 1}, {},
                          Bytes(3, fill));
}

TEST(PacketHistory, FindsWhatItHoldsAndForgetsTheOldest) {
  PacketHistory history(4);
  for (std::uint16_t s = 10; s <= 14; ++s) history.remember(packet_with_sequence(s, static_cast<std::uint8_t>(s)));
  EXPECT_EQ(history.find(10), std::nullopt) << "evicted by 14";
  for (std::uint16_t s = 11; s <= 14; ++s) {
    EXPECT_EQ(history.find(s), packet_with_sequence(s, static_cast<std::uint8_t>(s)));
  }
  EXPECT_EQ(history.find(15), std::nullopt) << "never sent";
  EXPECT_EQ(history.find(7), std::nullopt) << "same slot as 11, other number";
}

TEST(PacketHistory, KeepsItsSlotsAcrossTheWrap) {
  PacketHistory history(4);
  for (const std::uint16_t s : {65534, 65535, 0, 1}) history.remember(packet_with_sequence(s));
  for (const std::uint16_t s : {65534, 65535, 0, 1}) EXPECT_TRUE(history.find(s).has_value()) << s;
  history.remember(packet_with_sequence(2));
  EXPECT_EQ(history.find(65534), std::nullopt);
  EXPECT_TRUE(history.find(2).has_value());
}

TEST(PacketHistory, ReplacesAResentNumberAndIgnoresRunts) {
  PacketHistory history(8);
  history.remember(packet_with_sequence(3, 0x11));
  history.remember(packet_with_sequence(3, 0x22));
  EXPECT_EQ(history.find(3), packet_with_sequence(3, 0x22));
  history.remember(Bytes{0x80, 0x62, 0x00, 0x04});
  EXPECT_EQ(history.find(4), std::nullopt);
}

TEST(PacketHistory, CapacityIsAPowerOfTwoUpToTheSequenceSpace) {
  EXPECT_EQ(PacketHistory().capacity(), 1024u);
  EXPECT_EQ(PacketHistory(1000).capacity(), 1024u);
  EXPECT_EQ(PacketHistory(0).capacity(), 1u);
  EXPECT_EQ(PacketHistory(100'000).capacity(), 65536u);
}

// --- Sending on a track ---

// A local track that keeps what is written; it can refuse the nth write.
class RecordingTrack final : public RtpTrack {
 public:
  const std::string& id() const override { return id_; }
  TrackKind kind() const override { return TrackKind::Video; }
  std::uint32_t ssrc() const override { return 0; }
  const CodecCapability& codec() const override { return vp9_capability_; }
  Result<void, TransportError> write_rtp(std::span<const std::uint8_t> packet) override {
    if (++writes == refuse_write) return fail(TransportError(TransportError::Webrtc{"appsrc is flushing"}));
    packets.emplace_back(packet.begin(), packet.end());
    return {};
  }
  boost::asio::awaitable<std::optional<Bytes>> recv_rtcp() override { co_return std::nullopt; }
  std::optional<Bytes> try_recv_rtcp() override { return std::nullopt; }

  std::vector<Bytes> packets;
  int writes = 0;
  int refuse_write = 0;  // 0: refuse none

 private:
  std::string id_ = "screen-0";
  CodecCapability vp9_capability_;
};

struct RtpParsed {
  bool extension;
  bool marker;
  std::uint8_t payload_type;
  std::uint16_t sequence;
  std::uint32_t timestamp;
  std::uint32_t ssrc;
  Bytes extension_block;
  Bytes payload;
};

RtpParsed parse(const Bytes& p) {
  RtpParsed r{};
  r.extension = (p[0] & 0x10) != 0;
  r.marker = (p[1] & 0x80) != 0;
  r.payload_type = p[1] & 0x7f;
  r.sequence = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
  r.timestamp = static_cast<std::uint32_t>(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]);
  r.ssrc = static_cast<std::uint32_t>(p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11]);
  std::size_t at = 12;
  if (r.extension) {
    const std::size_t words = static_cast<std::size_t>(p[14] << 8 | p[15]);
    at += 4 + words * 4;
    r.extension_block.assign(p.begin() + 12, p.begin() + static_cast<std::ptrdiff_t>(at));
  }
  r.payload.assign(p.begin() + static_cast<std::ptrdiff_t>(at), p.end());
  return r;
}

class SendFrameTest : public ::testing::Test {
 protected:
  SendFrameTest() {
    track_.track = sink_;
    track_.ssrc = 500'000'001;
    track_.picture_id = 5;
    track_.sequencer = SequenceNumbers(65534);
    track_.payload_type = 98;
    track_.extensions = {.playout_delay = 6, .transport_cc = 3};
  }

  Result<std::uint32_t, TransportError> send(const Bytes& data, bool keyframe,
                                             std::optional<std::uint64_t> stamp = 1'000'000) {
    return send_frame(track_, {.data = data, .width = 1920, .height = 1080, .keyframe = keyframe,
                               .capture_stamp = stamp});
  }

  std::shared_ptr<RecordingTrack> sink_ = std::make_shared<RecordingTrack>();
  ScreenTrack track_;
};

TEST_F(SendFrameTest, WritesThePacketsOfADeltaFrame) {
  const Bytes frame = frame_of(3000);
  const auto timestamp = send(frame, false);
  ASSERT_TRUE(timestamp.has_value());
  EXPECT_EQ(*timestamp, 90'000u);

  const auto payloads = vp9_payloads(frame, {false, 5, 1920, 1080});
  ASSERT_EQ(sink_->packets.size(), 3u);
  const std::vector<std::uint16_t> sequences = {65534, 65535, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const RtpParsed p = parse(sink_->packets[i]);
    EXPECT_EQ(p.marker, i == 2);
    EXPECT_EQ(p.payload_type, 98);
    EXPECT_EQ(p.sequence, sequences[i]);
    EXPECT_EQ(p.timestamp, 90'000u);
    EXPECT_EQ(p.ssrc, 500'000'001u);
    EXPECT_EQ(hex(p.extension_block), "BE DE 00 02 62 00 00 00 31 00 00 00");
    EXPECT_EQ(p.payload, payloads[i]);
  }
  EXPECT_EQ(track_.bytes_sent, 3000u + 3 * 4 + 3 * 12);
  EXPECT_EQ(track_.frames_sent, 1u);
  EXPECT_EQ(track_.picture_id, 6);
  EXPECT_EQ(track_.sequencer.peek(), 1);
}

TEST_F(SendFrameTest, KeyFrameInOnePacketWithoutNegotiatedExtensions) {
  track_.extensions = {};
  ASSERT_TRUE(send(frame_of(1000), true).has_value());
  ASSERT_EQ(sink_->packets.size(), 1u);
  const RtpParsed p = parse(sink_->packets[0]);
  EXPECT_FALSE(p.extension);
  EXPECT_TRUE(p.marker);
  EXPECT_EQ(sink_->packets[0].size(), 12u + 1008u);
  EXPECT_EQ(hex(std::span(p.payload).first(8)), "9E 80 05 10 07 80 04 38");
  EXPECT_EQ(track_.bytes_sent, 1008u + 12u);
}

TEST_F(SendFrameTest, CountersCarryOverFromFrameToFrame) {
  track_.picture_id = 32767;
  ASSERT_TRUE(send(frame_of(10), true).has_value());
  ASSERT_TRUE(send(frame_of(10), false, 1'033'333).has_value());
  ASSERT_EQ(sink_->packets.size(), 2u);
  EXPECT_EQ(head_hex(parse(sink_->packets[0]).payload, 3), "9E FF FF");
  EXPECT_EQ(head_hex(parse(sink_->packets[1]).payload, 3), "DC 80 00");
  EXPECT_EQ(parse(sink_->packets[1]).timestamp, 92'999u);
  EXPECT_EQ(parse(sink_->packets[1]).sequence, 65535);
  EXPECT_EQ(track_.frames_sent, 2u);
  EXPECT_EQ(track_.picture_id, 1);
}

TEST_F(SendFrameTest, RefusesWithoutCodecOrStampAndChangesNothing) {
  struct Case {
    std::string name;
    bool negotiated;
    std::optional<std::uint64_t> stamp;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no payload type yet", false, 1'000'000, "no video codec was negotiated"},
      {"no codec and no stamp: the codec is checked first", false, std::nullopt, "no video codec was negotiated"},
      {"no capture stamp", true, std::nullopt, "the frame carries no capture stamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    track_.payload_type = c.negotiated ? std::optional<std::uint8_t>(98) : std::nullopt;
    const auto sent = send(frame_of(100), true, c.stamp);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().text(), c.error);
    EXPECT_TRUE(sink_->packets.empty());
    EXPECT_EQ(track_.bytes_sent, 0u);
    EXPECT_EQ(track_.frames_sent, 0u);
    EXPECT_EQ(track_.picture_id, 5);
    EXPECT_EQ(track_.sequencer.peek(), 65534);
  }
}

TEST_F(SendFrameTest, AnEmptyFrameSendsNothingAndSpendsNoPictureId) {
  const auto sent = send({}, false);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 90'000u);
  EXPECT_TRUE(sink_->packets.empty());
  EXPECT_EQ(track_.frames_sent, 0u);
  EXPECT_EQ(track_.picture_id, 5);
  EXPECT_EQ(track_.bytes_sent, 0u);
}

// A still screen's keep-alive: a padding-only packet at the last frame's
// time stamp, with the next sequence number, counted as bytes and not frames.
TEST_F(SendFrameTest, AKeepAliveIsOnePaddingPacketAtTheLastFramesTime) {
  ASSERT_TRUE(send(frame_of(100), true));
  const std::uint64_t frames = track_.frames_sent;
  const std::uint64_t bytes = track_.bytes_sent;
  ASSERT_TRUE(send_keepalive(track_));
  ASSERT_EQ(sink_->packets.size(), 2u);
  const Bytes& packet = sink_->packets[1];
  EXPECT_EQ(packet[0] & 0x20, 0x20);  // padding
  const RtpParsed p = parse(packet);
  EXPECT_FALSE(p.marker);
  EXPECT_EQ(p.payload_type, 98);
  EXPECT_EQ(p.sequence, 65535);
  EXPECT_EQ(p.timestamp, 90'000u);
  EXPECT_EQ(p.ssrc, 500'000'001u);
  EXPECT_EQ(p.payload, (Bytes{0, 0, 0, 4}));  // all padding, its count last
  EXPECT_EQ(track_.frames_sent, frames);
  EXPECT_EQ(track_.bytes_sent, bytes + 16);

  track_.payload_type.reset();
  EXPECT_FALSE(send_keepalive(track_));
  EXPECT_EQ(sink_->packets.size(), 2u);
}

TEST_F(SendFrameTest, AFailedWriteEndsTheFrameAndKeepsWhatWasCounted) {
  sink_->refuse_write = 2;
  const auto sent = send(frame_of(3000), false);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), TransportError(TransportError::Webrtc{"appsrc is flushing"}));
  EXPECT_EQ(sink_->writes, 2) << "the third packet is not tried";
  EXPECT_EQ(sink_->packets.size(), 1u);
  EXPECT_EQ(track_.bytes_sent, 2u * (1188 + 12));
  EXPECT_EQ(track_.frames_sent, 1u);
  EXPECT_EQ(track_.picture_id, 6);
  EXPECT_EQ(track_.sequencer.peek(), 0);
}

class SendAudioTest : public ::testing::Test {
 protected:
  SendAudioTest() {
    link_.audio_track = sink_;
    link_.audio_ssrc = 0x0A0B0C0D;
    link_.audio_sequencer = SequenceNumbers(100);
    link_.audio_payload_type = 111;
    link_.audio_extensions = {.playout_delay = 6, .transport_cc = 3};
  }

  std::shared_ptr<RecordingTrack> sink_ = std::make_shared<RecordingTrack>();
  PeerLink link_;
};

TEST_F(SendAudioTest, StampsOpusPacketsAndMarksTalkSpurts) {
  const Bytes opus = {0xFC, 0x01, 0x02, 0x03};
  for (const std::uint64_t stamp : {1'000'000, 1'020'000, 1'070'000}) {
    ASSERT_TRUE(send_audio(link_, opus, stamp).has_value()) << stamp;
  }
  ASSERT_EQ(sink_->packets.size(), 3u);
  const std::vector<std::uint32_t> timestamps = {48'000, 48'960, 51'360};
  const std::vector<bool> markers = {true, false, true};  // first packet; 960 on; a step of 2,400
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const RtpParsed p = parse(sink_->packets[i]);
    EXPECT_EQ(p.marker, markers[i]);
    EXPECT_EQ(p.payload_type, 111);
    EXPECT_EQ(p.sequence, 100 + i);
    EXPECT_EQ(p.timestamp, timestamps[i]);
    EXPECT_EQ(p.ssrc, 0x0A0B0C0Du);
    EXPECT_EQ(hex(p.extension_block), "BE DE 00 01 31 00 00 00") << "no playout delay on audio";
    EXPECT_EQ(p.payload, opus);
  }
  EXPECT_EQ(link_.audio_bytes_sent, 3u * (4 + 12));
  EXPECT_EQ(link_.audio_last_timestamp, 51'360u);
}

TEST_F(SendAudioTest, WithoutAudioCodecThePacketIsDroppedAndTheSessionGoesOn) {
  link_.audio_payload_type.reset();
  EXPECT_TRUE(send_audio(link_, Bytes{1, 2, 3}, 1'000'000).has_value());
  EXPECT_TRUE(sink_->packets.empty());
  EXPECT_EQ(link_.audio_bytes_sent, 0u);
  EXPECT_EQ(link_.audio_last_timestamp, std::nullopt);
  EXPECT_EQ(link_.audio_sequencer.peek(), 100);
}

TEST_F(SendAudioTest, AFailedWriteIsTheStacksError) {
  sink_->refuse_write = 1;
  const auto sent = send_audio(link_, Bytes{1, 2, 3}, 1'000'000);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), "appsrc is flushing");
}

}  // namespace
}  // namespace zelk::transport::webrtc
