// Sending media on a peer link: a VP9 frame as the RTP packets of one screen
// track, an Opus packet on the sound track. Both stamp RTP timestamps from the
// capture stamp and keep the counters rate control reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "transport/data_channel.hpp"
#include "transport/peer.hpp"

namespace zelk::transport::webrtc {

// The parts of an encoded frame that go on the wire, borrowed for one call;
// the frame itself stays shared read-only with the other viewers.
struct VideoFrameView {
  std::span<const std::uint8_t> data;  // the VP9 frame
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool keyframe = false;
  // Microseconds from the session epoch to the capture (the frame's mark 0).
  std::optional<std::uint64_t> capture_stamp;
};

// Writes the frame as RTP packets on `track`, one after the other, and returns
// the RTP timestamp they carry. NoVideoCodec before a payload type was
// negotiated, NoCaptureStamp for a frame without one, or the stack's error
// for a failed write (the packets after it are not sent; the counters keep
// what was counted). An empty frame sends nothing and changes nothing: a
// picture id spent on it would leave the next delta frame pointing at a
// picture the viewer never gets.
Result<std::uint32_t, TransportError> send_frame(ScreenTrack& track, const VideoFrameView& frame);

// Writes one padding-only RTP packet on `track`, at the last frame's time
// stamp: on a still screen it keeps the viewer's reception, and with it the
// viewer's RTCP, alive, and shows nothing. Counted in bytes_sent, not in
// frames_sent. NoVideoCodec before a payload type was negotiated, or the
// stack's error for a failed write.
Result<void, TransportError> send_keepalive(ScreenTrack& track);

// Writes one Opus packet, captured `stamp_us` microseconds after the session
// epoch, on the link's sound track; fails with the stack's error for a failed
// write. When the answer left audio without a payload type the packet is
// dropped and nothing changes: a viewer that declined sound still gets the
// screens.
Result<void, TransportError> send_audio(PeerLink& link, std::span<const std::uint8_t> opus, std::uint64_t stamp_us);

}  // namespace zelk::transport::webrtc
