#include "transport/rtp_send.hpp"

#include <array>
#include <utility>
#include <vector>

#include "transport/rtp.hpp"

namespace zelk::transport::webrtc {

Result<std::uint32_t, TransportError> send_frame(ScreenTrack& track, const VideoFrameView& frame) {
  if (!track.payload_type) return fail(TransportError(TransportError::NoVideoCodec{}));
  if (!frame.capture_stamp) return fail(TransportError(TransportError::NoCaptureStamp{}));
  const std::uint32_t timestamp = video_rtp_timestamp(*frame.capture_stamp);
  if (frame.data.empty()) return timestamp;
  track.last_timestamp = timestamp;

  // The headers go into the room left in front of each payload, so the frame
  // is copied once, into buffers of their final size.
  const std::size_t head = rtp_header_size(track.extensions);
  const Vp9Picture picture{frame.keyframe, track.picture_id, frame.width, frame.height};
  std::vector<std::vector<std::uint8_t>> packets = vp9_payloads(frame.data, picture, head);
  track.picture_id = next_picture_id(track.picture_id);
  ++track.frames_sent;

  RtpHeader header{.marker = false,
                   .payload_type = *track.payload_type,
                   .sequence = 0,  // each packet takes the next number just before its write
                   .timestamp = timestamp,
                   .ssrc = track.ssrc};
  for (std::size_t i = 0; i < packets.size(); ++i) {
    std::vector<std::uint8_t>& packet = packets[i];
    track.bytes_sent += packet.size() - head + kRtpHeaderSize;
    header.sequence = track.sequencer.next();
    header.marker = i + 1 == packets.size();
    write_rtp_header(packet, header, track.extensions);
    if (auto written = track.track->write_rtp(packet); !written) return fail(std::move(written.error()));
  }
  return timestamp;
}

Result<void, TransportError> send_keepalive(ScreenTrack& track) {
  if (!track.payload_type) return fail(TransportError(TransportError::NoVideoCodec{}));
  // No payload, only padding: the last of its bytes gives the count.
  constexpr std::array<std::uint8_t, 4> kPadding = {0, 0, 0, 4};
  const RtpHeader header{.marker = false,
                         .payload_type = *track.payload_type,
                         .sequence = track.sequencer.next(),
                         .timestamp = track.last_timestamp,
                         .ssrc = track.ssrc};
  // Only the stack's transport-wide number, as for sound.
  RtpExtensionIds ids;
  ids.transport_cc = track.extensions.transport_cc;
  std::vector<std::uint8_t> packet = build_rtp_packet(header, ids, kPadding);
  packet[0] |= 0x20;  // the padding bit
  track.bytes_sent += kPadding.size() + kRtpHeaderSize;
  return track.track->write_rtp(packet);
}

Result<void, TransportError> send_audio(PeerLink& link, std::span<const std::uint8_t> opus, std::uint64_t stamp_us) {
  // A viewer that answered without audio gets none; the session goes on.
  if (!link.audio_payload_type) return {};
  const std::uint32_t timestamp = audio_rtp_timestamp(stamp_us);
  const bool marker = audio_marker(link.audio_last_timestamp, timestamp);
  link.audio_last_timestamp = timestamp;
  link.audio_bytes_sent += opus.size() + kRtpHeaderSize;

  const RtpHeader header{.marker = marker,
                         .payload_type = *link.audio_payload_type,
                         .sequence = link.audio_sequencer.next(),
                         .timestamp = timestamp,
                         .ssrc = link.audio_ssrc};
  // Audio carries no value of its own; only the stack's transport-wide
  // number, whose placeholder must be there for the stack to fill it.
  RtpExtensionIds ids;
  ids.transport_cc = link.audio_extensions.transport_cc;
  return link.audio_track->write_rtp(build_rtp_packet(header, ids, opus));
}

}  // namespace zelk::transport::webrtc
