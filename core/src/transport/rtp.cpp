/*
 * Builds the host's outgoing RTP packets and keeps recent ones for retransmission.
 * write_rtp_header writes the fixed header and, when an extension id is usable, a one-byte-form
 * extension block. build_rtp_packet puts that header ahead of a payload. The timestamp helpers map
 * microseconds onto the 90 kHz video and 48 kHz audio clocks, and vp9_payloads cuts one VP9 frame
 * into descriptor-led payloads. PacketHistory keeps packets by sequence number so a NACKed one can
 * be found again.
 */
#include "transport/rtp.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

namespace zelk::transport::webrtc {

namespace {

// The one-byte form's marker in the extension block's "defined by profile" field.
constexpr std::uint16_t kOneByteProfile = 0xBEDE;
// Element data lengths.
constexpr std::size_t kPlayoutDelayLength = 3;  // two 12-bit delays
constexpr std::size_t kTransportCcLength = 2;   // one 16-bit sequence number

// VP9 descriptor flags, first byte.
constexpr std::uint8_t kPictureIdPresent = 0x80;  // I
constexpr std::uint8_t kInterPicture = 0x40;      // P
constexpr std::uint8_t kFlexibleMode = 0x10;      // F
constexpr std::uint8_t kStartOfFrame = 0x08;      // B
constexpr std::uint8_t kEndOfFrame = 0x04;        // E
constexpr std::uint8_t kScalabilityData = 0x02;   // V
// M set: the picture id takes 15 bits.
constexpr std::uint8_t kLongPictureId = 0x80;
// P_DIFF = 1 (the picture just before) in the upper seven bits, N = 0.
constexpr std::uint8_t kPreviousPictureRef = 0x02;
// Scalability structure: N_S = 0 (one spatial layer), Y = 1 (sizes follow), G = 0.
constexpr std::uint8_t kOneLayerWithSize = 0x10;

// The one-byte form allows element ids 1 to 14 only. An id that is absent or out of range leaves
// its element out of the block.
bool usable_id(const std::optional<std::uint8_t>& id) { return id && *id >= 1 && *id <= 14; }

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

std::uint16_t clamp16(std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 0xffff)); }

// Elements in bytes, each one byte of id and length plus its data.
std::size_t element_bytes(const RtpExtensionIds& ids) {
  std::size_t n = 0;
  if (usable_id(ids.playout_delay)) n += 1 + kPlayoutDelayLength;
  if (usable_id(ids.transport_cc)) n += 1 + kTransportCcLength;
  return n;
}

}  // namespace

std::size_t rtp_extension_size(const RtpExtensionIds& ids) {
  const std::size_t elements = element_bytes(ids);
  if (elements == 0) return 0;
  // The block is a 4-byte header plus the elements rounded up to whole words. Both elements take 4
  // + 3 = 7 bytes, giving 4 + 8 = 12; transport-cc alone takes 3 bytes, giving 8.
  return 4 + (elements + 3) / 4 * 4;
}

// `out` must hold kRtpHeaderSize plus rtp_extension_size(ids) bytes; its size is not checked here.
void write_rtp_header(std::span<std::uint8_t> out, const RtpHeader& header, const RtpExtensionIds& ids) {
  const std::size_t extension = rtp_extension_size(ids);
  std::uint8_t* p = out.data();
  p[0] = static_cast<std::uint8_t>(0x80 | (extension > 0 ? 0x10 : 0));  // version 2, X
  p[1] = static_cast<std::uint8_t>((header.marker ? 0x80 : 0) | (header.payload_type & 0x7f));
  put16(p + 2, header.sequence);
  put32(p + 4, header.timestamp);
  put32(p + 8, header.ssrc);
  if (extension == 0) return;

  p += kRtpHeaderSize;
  put16(p, kOneByteProfile);
  // The length counts the words after the block's own 4-byte header, so a 12-byte block writes 2.
  put16(p + 2, static_cast<std::uint16_t>((extension - 4) / 4));
  std::uint8_t* e = p + 4;
  if (usable_id(ids.playout_delay)) {
    *e++ = static_cast<std::uint8_t>(*ids.playout_delay << 4 | (kPlayoutDelayLength - 1));
    *e++ = 0;  // minimum and maximum delay 0
    *e++ = 0;
    *e++ = 0;
  }
  if (usable_id(ids.transport_cc)) {
    *e++ = static_cast<std::uint8_t>(*ids.transport_cc << 4 | (kTransportCcLength - 1));
    *e++ = 0;  // placeholder for the stack's transport-wide number
    *e++ = 0;
  }
  std::fill(e, p + extension, std::uint8_t{0});  // padding
}

std::vector<std::uint8_t> build_rtp_packet(const RtpHeader& header, const RtpExtensionIds& ids,
                                           std::span<const std::uint8_t> payload) {
  const std::size_t head = rtp_header_size(ids);
  std::vector<std::uint8_t> packet(head + payload.size());
  write_rtp_header(packet, header, ids);
  if (!payload.empty()) std::memcpy(packet.data() + head, payload.data(), payload.size());
  return packet;
}

// Split into whole hundreds (or 125s) and a rest so that nothing overflows
// 64 bits; the result equals the exact product rounded down.
std::uint32_t video_rtp_timestamp(std::uint64_t stamp_us) {
  // Microseconds times 9/100 gives 90 kHz ticks. For 1,234,567 µs: 12,345 * 9 + 67 * 9 / 100 =
  // 111,105 + 6 = 111,111. The cast then wraps the result at 2^32.
  return static_cast<std::uint32_t>(stamp_us / 100 * 9 + stamp_us % 100 * 9 / 100);
}

std::uint32_t audio_rtp_timestamp(std::uint64_t stamp_us) {
  // Microseconds times 6/125 gives 48 kHz ticks: 20,000 µs gives 160 * 6 = 960.
  return static_cast<std::uint32_t>(stamp_us / 125 * 6 + stamp_us % 125 * 6 / 125);
}

bool audio_marker(std::optional<std::uint32_t> previous, std::uint32_t timestamp) {
  // The marker is set on the first packet and after any step of more than 1920 ticks, which is 40
  // ms at 48 kHz. Because the subtraction is unsigned, a timestamp that goes backwards also sets
  // it.
  return !previous || timestamp - *previous >= 1921;
}

std::size_t vp9_descriptor_size(bool keyframe, bool first) {
  // Every descriptor starts with a flags byte and two picture-id bytes. An inter picture adds its
  // reference byte, giving 4. A key frame's first packet adds the scalability byte plus 16-bit
  // width and height, giving 8.
  if (!keyframe) return 4;
  return first ? 8 : 3;
}

void write_vp9_descriptor(std::span<std::uint8_t> out, const Vp9Picture& picture, bool first, bool last) {
  std::uint8_t* p = out.data();
  const bool scalability = picture.keyframe && first;
  p[0] = static_cast<std::uint8_t>(kPictureIdPresent | kFlexibleMode | (picture.keyframe ? 0 : kInterPicture) |
                                   (first ? kStartOfFrame : 0) | (last ? kEndOfFrame : 0) |
                                   (scalability ? kScalabilityData : 0));
  // With M set the picture id takes 15 bits: 0x1234 is written as 0x92, 0x34.
  p[1] = static_cast<std::uint8_t>(kLongPictureId | ((picture.picture_id >> 8) & 0x7f));
  p[2] = static_cast<std::uint8_t>(picture.picture_id);
  if (!picture.keyframe) {
    p[3] = kPreviousPictureRef;
  } else if (scalability) {
    p[3] = kOneLayerWithSize;
    put16(p + 4, clamp16(picture.width));
    put16(p + 6, clamp16(picture.height));
  }
}

std::vector<std::vector<std::uint8_t>> vp9_payloads(std::span<const std::uint8_t> frame, const Vp9Picture& picture,
                                                    std::size_t headroom) {
  // Count first so that the list is allocated once.
  std::size_t count = 0;
  // The counting loop uses the same chunk size as the filling loop, so both end at the frame's
  // end. With M = kMaxRtpPayload, a 2M-byte key frame carries M - 8 bytes, then M - 3, then the
  // last 11. An empty frame gives no payload.
  for (std::size_t at = 0; at < frame.size(); ++count) {
    at += kMaxRtpPayload - vp9_descriptor_size(picture.keyframe, count == 0);
  }
  std::vector<std::vector<std::uint8_t>> payloads;
  payloads.reserve(count);
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const bool first = i == 0;
    const std::size_t descriptor = vp9_descriptor_size(picture.keyframe, first);
    const std::size_t chunk = std::min(frame.size() - at, kMaxRtpPayload - descriptor);
    // The payload is value-initialised, so its first `headroom` bytes stay zero ahead of the
    // descriptor.
    std::vector<std::uint8_t>& payload = payloads.emplace_back(headroom + descriptor + chunk);
    write_vp9_descriptor(std::span(payload).subspan(headroom), picture, first, i + 1 == count);
    std::memcpy(payload.data() + headroom + descriptor, frame.data() + at, chunk);
    at += chunk;
  }
  return payloads;
}

SequenceNumbers SequenceNumbers::random_start() {
  std::random_device source;
  // Only the low 16 bits of the random value are kept as the first sequence number.
  return SequenceNumbers(static_cast<std::uint16_t>(source()));
}

// The slot count is a power of two from 1 to 65536, so that `sequence & (size - 1)` picks a slot.
// A capacity of 1000 gives 1024 slots, and sequences 1 and 1025 share slot 1.
PacketHistory::PacketHistory(std::size_t capacity)
    : slots_(std::bit_ceil(std::clamp<std::size_t>(capacity, 1, 65536))) {}

void PacketHistory::remember(std::span<const std::uint8_t> packet) {
  // A packet shorter than the fixed header has no sequence number and is not kept.
  if (packet.size() < kRtpHeaderSize) return;
  const auto sequence = static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[sequence & (slots_.size() - 1)];
  slot.sequence = sequence;
  slot.packet.assign(packet.begin(), packet.end());
}

std::optional<std::vector<std::uint8_t>> PacketHistory::find(std::uint16_t sequence) const {
  std::lock_guard lock(mutex_);
  const Slot& slot = slots_[sequence & (slots_.size() - 1)];
  // The slot may hold a later packet that replaced the one asked for, so its sequence must match.
  // An empty slot answers nothing, even for sequence 0.
  if (slot.packet.empty() || slot.sequence != sequence) return std::nullopt;
  return slot.packet;
}

}  // namespace zelk::transport::webrtc
