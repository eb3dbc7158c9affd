// The RTP packets the host writes itself: the fixed header with its one-byte
// header extensions, the VP9 payload descriptor and the packetiser that cuts
// a frame into payloads, the RTP timestamps of video and Opus, the sequence
// numbers of a track and the history of sent packets that NACKs are answered
// from. Pure code over bytes; nothing here knows the WebRTC stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace zelk::transport::webrtc {

// The fixed RTP header, without CSRCs.
inline constexpr std::size_t kRtpHeaderSize = 12;
// The largest payload (VP9 descriptor included) the host puts in one packet,
// leaving room within a common path MTU for the headers, SRTP and a relay's
// framing.
inline constexpr std::size_t kMaxRtpPayload = 1188;

// The fields of the fixed header the host sets; version 2, no padding and no
// CSRC list are implied.
struct RtpHeader {
  bool marker = false;
  std::uint8_t payload_type = 0;  // 7 bits
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  friend bool operator==(const RtpHeader&, const RtpHeader&) = default;
};

// The header-extension ids the answer negotiated for a track. An id outside
// 1..14 does not fit the one-byte form and is treated as not negotiated.
struct RtpExtensionIds {
  // The playout-delay extension: the host always asks for no delay at all
  // (minimum and maximum 0), so that the viewer renders a frame at once.
  std::optional<std::uint8_t> playout_delay;
  // The transport-wide sequence number. The host writes 0 as a placeholder;
  // the stack's RTP session fills in its counter across all tracks, and only
  // into a packet that already carries the element.
  std::optional<std::uint8_t> transport_cc;
  friend bool operator==(const RtpExtensionIds&, const RtpExtensionIds&) = default;
};

// Bytes the extension block takes (0 when no id is usable): the 4-byte
// one-byte-form header and the elements, padded to whole 32-bit words.
std::size_t rtp_extension_size(const RtpExtensionIds& ids);
// Header plus extension block.
inline std::size_t rtp_header_size(const RtpExtensionIds& ids) { return kRtpHeaderSize + rtp_extension_size(ids); }

// Writes the fixed header and the extension block into the first
// `rtp_header_size(ids)` bytes of `out`, which must be at least that long.
void write_rtp_header(std::span<std::uint8_t> out, const RtpHeader& header, const RtpExtensionIds& ids);

// One whole packet: header, extension block and payload, in a buffer of
// exactly that size.
std::vector<std::uint8_t> build_rtp_packet(const RtpHeader& header, const RtpExtensionIds& ids,
                                           std::span<const std::uint8_t> payload);

// --- Timestamps ---

// The RTP timestamp of a capture stamp (microseconds since the session
// epoch) on the 90 kHz video clock: stamp x 9 / 100 rounded down, modulo 2^32.
// There is no random offset; every track counts from the session epoch.
std::uint32_t video_rtp_timestamp(std::uint64_t stamp_us);
// The same on the 48 kHz Opus clock: stamp x 6 / 125 rounded down, modulo 2^32.
std::uint32_t audio_rtp_timestamp(std::uint64_t stamp_us);

// Whether an Opus packet starts a talk spurt: the first packet of the track,
// or one that follows the previous by more than two 20 ms frames (a step of
// 1,921 or more, counted modulo 2^32).
bool audio_marker(std::optional<std::uint32_t> previous, std::uint32_t timestamp);

// --- VP9 ---

// What the payload descriptor says about the picture. Flexible mode with one
// spatial layer: a delta frame references the picture just before it.
struct Vp9Picture {
  bool keyframe = false;
  std::uint16_t picture_id = 0;  // 15 bits; the high bit is ignored
  std::uint32_t width = 0;       // sent with a key frame, 65,535 when larger
  std::uint32_t height = 0;
};

// Descriptor length: 8 on the first packet of a key frame (with the
// scalability structure), 3 on its other packets, 4 on every packet of a
// delta frame (with the reference byte).
std::size_t vp9_descriptor_size(bool keyframe, bool first);

// Writes the descriptor of one packet into `out` (at least
// `vp9_descriptor_size` bytes); `first` and `last` give the B and E bits.
void write_vp9_descriptor(std::span<std::uint8_t> out, const Vp9Picture& picture, bool first, bool last);

// The payloads of one frame, in order: each is its descriptor and the next
// chunk of `frame`, at most `kMaxRtpPayload` bytes, in a buffer of exactly
// `headroom` + payload bytes whose first `headroom` bytes are left zero for
// the RTP header. An empty frame has no payloads.
std::vector<std::vector<std::uint8_t>> vp9_payloads(std::span<const std::uint8_t> frame, const Vp9Picture& picture,
                                                    std::size_t headroom = 0);

// The picture id after `id`, modulo 2^15.
inline std::uint16_t next_picture_id(std::uint16_t id) { return static_cast<std::uint16_t>((id + 1) & 0x7fff); }

// --- Sequence numbers ---

// The sequence numbers of one track: consecutive from the start, wrapping
// after 65,535. Owned by the track's one sender; not shared.
class SequenceNumbers {
 public:
  explicit SequenceNumbers(std::uint16_t start) : next_(start) {}
  // A generator starting at a random value, as RTP asks, so that the first
  // numbers give nothing away to someone who knows the plain text.
  static SequenceNumbers random_start();

  std::uint16_t next() { return next_++; }
  // The value `next` will return, without taking it.
  std::uint16_t peek() const { return next_; }

 private:
  std::uint16_t next_;
};

// --- History for NACK resends ---

// The packets last written on one track, by sequence number, so that a
// packet the viewer reports missing can be written again unchanged. Bounded:
// each new packet takes the place of the one `capacity` numbers before it.
// Held by a local track, which remembers every packet written on it and looks
// one up when the viewer's NACK names it; `mutex_` guards the slots, since the
// writes come from the streaming loop and the NACKs from the RTCP thread.
class PacketHistory {
 public:
  // Two to three seconds of a screen at 4 Mbit/s.
  static constexpr std::size_t kDefaultCapacity = 1024;

  // `capacity` is rounded up to a power of two, at most 65,536, so that a
  // sequence number keeps its slot across the wrap.
  explicit PacketHistory(std::size_t capacity = kDefaultCapacity);

  // Keeps a copy of a written packet under the sequence number in its header;
  // anything shorter than an RTP header is not kept. Once the history is
  // full, the copy reuses the buffer of the packet it replaces.
  void remember(std::span<const std::uint8_t> packet);
  // A copy of the packet with this sequence number, if it is still held.
  std::optional<std::vector<std::uint8_t>> find(std::uint16_t sequence) const;

  std::size_t capacity() const { return slots_.size(); }

 private:
  struct Slot {
    std::uint16_t sequence = 0;
    std::vector<std::uint8_t> packet;  // empty: nothing held
  };

  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
};

}  // namespace zelk::transport::webrtc
