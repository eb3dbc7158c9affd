// One WebRTC peer connection to a viewer, built and offered by the host: the
// connection, one outgoing video track per screen, the sound track, the five
// data channels and the stream of the connection's state changes. The WebRTC
// stack stays behind this header; no GStreamer type leaks out of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "records/ice_server.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "transport/control.hpp"
#include "transport/data_channel.hpp"
#include "transport/rtp.hpp"

namespace zelk::transport::webrtc {

// One byte posted by the connection's event handler, in the order it happened.
enum class TransportEvent : std::uint8_t {
  Gathered = 0,   // ICE gathering is complete
  Connected = 1,  // the connection is up and the viewer's certificate checked out
  Lost = 2,       // disconnected, failed, closed, refused, or the viewer fell silent
};

std::string_view transport_event_name(TransportEvent event);

// The DTLS certificate the connection presents: a self-signed certificate and
// its private key, both PEM. A plain value owned by its holder; the key's bytes
// are wiped when released.
struct DtlsCertificate {
  std::string certificate_pem;
  SecretBuffer private_key_pem;

  DtlsCertificate duplicate() const { return {certificate_pem, private_key_pem.duplicate()}; }
};

// The SHA-256 of the first certificate's DER in `pem`, in normalised form
// (64 upper-case hexadecimal digits); an error when it holds no certificate.
Result<std::string, TransportError> pem_certificate_fingerprint(std::string_view pem);

enum class TrackKind : std::uint8_t { Audio, Video };

// What a track's packets carry, as offered: the codec and its parameters.
struct CodecCapability {
  std::string mime_type;  // "video/VP9", "audio/opus"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string fmtp;                         // "profile-id=0"
  std::vector<std::string> feedback;        // "goog-remb", "nack", "nack pli", "transport-cc"
  std::uint8_t payload_type = 0;            // the payload type offered
};

const CodecCapability& vp9_capability();
const CodecCapability& opus_capability();

// A local RTP track whose packets the host writes itself: the stack takes each
// finished RTP packet as it is (only the transport-wide sequence placeholder
// is filled in). Shared by the link's owner, the streaming loop and the
// connection's RTCP routing; `write_rtp` is thread-safe, the RTCP receiver has
// one reader at a time.
class RtpTrack {
 public:
  virtual ~RtpTrack() = default;

  // "screen-0", "screen-1", ..., "sound"; also the track's label.
  virtual const std::string& id() const = 0;
  virtual TrackKind kind() const = 0;
  virtual std::uint32_t ssrc() const = 0;
  virtual const CodecCapability& codec() const = 0;

  // Hands one finished RTP packet to the stack. The track remembers it in its
  // own `PacketHistory`, from which the connection answers the viewer's NACKs;
  // the caller keeps nothing for that.
  // Fails with `Webrtc` when the track is not attached to a connection or the
  // connection has stopped.
  virtual Result<void, TransportError> write_rtp(std::span<const std::uint8_t> packet) = 0;

  // The next RTCP packet from the viewer that concerns this track (a PLI, FIR
  // or NACK for its SSRC, a REMB that lists it, a receiver report with a block
  // for it), as raw bytes of one compound packet; nothing once the connection
  // is gone. One reader at a time.
  virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> recv_rtcp() = 0;
  // The same without waiting: nothing when none is queued (or the connection is gone).
  virtual std::optional<std::vector<std::uint8_t>> try_recv_rtcp() = 0;
};

using RtpTrackHandle = std::shared_ptr<RtpTrack>;

// A new local track with stream id "zelk-remote", `id` as track id and label,
// and one encoding with `ssrc` and `codec`. It carries nothing until the
// connection attaches it. Cannot fail.
RtpTrackHandle new_rtp_track(std::string id, TrackKind kind, std::uint32_t ssrc, CodecCapability codec);

// One outgoing video track of a `PeerLink`. Owned with the link; the RTP
// sending changes the counters, the sequence number and the picture id.
struct ScreenTrack {
  std::uint64_t bytes_sent = 0;   // every RTP packet written: payload + 12
  std::uint64_t frames_sent = 0;  // every frame sent
  SequenceNumbers sequencer{0};   // random start
  RtpTrackHandle track;           // "screen-<n>"
  std::uint32_t ssrc = 0;
  std::uint16_t picture_id = 0;  // next VP9 picture id; 15 bits used, random start
  std::optional<std::uint8_t> payload_type;  // negotiated; empty until connected
  RtpExtensionIds extensions;                // negotiated; empty until connected
  std::uint32_t last_timestamp = 0;          // of the last frame sent
};

// The stack's peer connection. Shared by the link and the tasks that run
// beside it; thread-safe. Its last release stops the connection.
class PeerConnection;
using PeerConnectionHandle = std::shared_ptr<PeerConnection>;

// Closes the connection now: the media stops, every data channel ends with a
// close, and `Lost` is posted. Closing twice does nothing. Never blocks: the
// stack's teardown (a send stuck in the SCTP encoder released, the relay
// allocations deleted, the pipeline stopped) runs on a thread of its own.
void close_peer(PeerConnection& pc);

// Ends `channel` on the host's side ahead of the connection's close, as the
// close will: its reader hears the close and its sends fail from now on,
// while what the stack already holds of it still goes out. A channel that
// is not the connection's is left alone.
void end_channel_early(PeerConnection& pc, const DataChannel& channel);

// How long a close waits for the stack's teardown; how long a build waits for
// the stack's set-up and start. Past either the caller goes on and the stack
// finishes (or not) on its own thread.
inline constexpr std::chrono::seconds kTeardownLimit{2};
inline constexpr std::chrono::seconds kStartLimit{10};

// The same close, then waits until the stack's teardown is over, at most
// kTeardownLimit (on the real clock: the stack's threads keep real time).
boost::asio::awaitable<void> close_peer_and_wait(PeerConnection& pc);

// Whether the connection runs through a relay: the first candidate pair of
// the stack's statistics has a relay candidate at either end. False when the
// statistics do not tell.
boost::asio::awaitable<bool> uses_relay(PeerConnection& pc);

// Everything the host holds of one connection. Owned by one task at a time
// (the one that built it, or the one it was moved to); moved whole.
struct PeerLink {
  PeerConnectionHandle pc;
  runtime::Receiver<TransportEvent> events;  // one reader: the steps, then the streaming loop
  std::vector<ScreenTrack> video;            // one per offered screen, in screen order
  RtpTrackHandle audio_track;                // "sound"
  SequenceNumbers audio_sequencer{0};        // random start
  std::uint32_t audio_ssrc = 0;
  std::optional<std::uint8_t> audio_payload_type;    // negotiated; empty without audio
  RtpExtensionIds audio_extensions;                   // negotiated; empty until connected
  std::optional<std::uint32_t> audio_last_timestamp;  // of the last audio packet sent
  std::uint64_t audio_bytes_sent = 0;
  std::chrono::steady_clock::time_point epoch;  // the engine's session epoch
  DataChannelHandle control;
  DataChannelHandle input;
  DataChannelHandle files;
  DataChannelHandle cursor;
  DataChannelHandle trace;
};

// How long the viewer may send nothing (no RTCP, no data-channel message),
// once the connection is up and its first RTP packet has gone, before the
// connection counts as lost. Before any media it has nothing to report on.
inline constexpr std::chrono::seconds kRtcpSilenceLimit{3};

// Starts the stack once per process, on a thread of its own: GStreamer's
// first start reads or rebuilds its plugin registry, which on a cold cache
// and a busy machine takes longer than kStartLimit allows a connection's
// set-up. Once it has run, done at once on the caller's thread. The caller
// bounds the wait.
boost::asio::awaitable<void> start_stack();

// Builds a connection and offers nothing yet: `screens` video tracks (at least
// one), the sound track, the five data channels in order, ICE bound to
// `local_ip` only, relay-only when asked. `clock` times the RTCP-silence
// watchdog. The stack's part runs on a thread of its own, waited for at most
// kStartLimit. Fails with `Webrtc` and the stack's text (or the relay-only text).
boost::asio::awaitable<Result<PeerLink, TransportError>> build_peer_connection(
    std::chrono::steady_clock::time_point epoch, const DtlsCertificate& certificate,
    const std::vector<session::IceServerJson>& ice_servers, std::uint32_t screens,
    boost::asio::ip::address_v4 local_ip, bool relay_only, runtime::Clock& clock = runtime::default_clock());

// A new data channel on `pc`, negotiated in band, with an empty sub-protocol
// and no lifetime limit; `max_retransmits` empty means reliable.
boost::asio::awaitable<Result<DataChannelHandle, TransportError>> create_data_channel(
    PeerConnection& pc, std::string label, bool ordered, std::optional<std::uint16_t> max_retransmits);

// Reads `events` until `awaited` arrives; `Lost`, or the end of the stream,
// fails with PeerDisconnected carrying `step`. Other events are dropped.
boost::asio::awaitable<Result<void, TransportError>> wait_event(runtime::Receiver<TransportEvent>& events,
                                                                std::string_view step, TransportEvent awaited);

// Creates the offer, sets it locally and waits until every candidate is
// gathered; returns the offer text to send, candidates included.
boost::asio::awaitable<Result<std::string, TransportError>> gather_offer(PeerLink& link);

// Applies the viewer's answer and waits until the connection is up and the
// viewer's certificate matches its answer; then writes the negotiated payload
// types and header-extension ids into the link. NoVideoCodec when a screen track got no codec; no audio
// codec leaves `audio_payload_type` empty.
boost::asio::awaitable<Result<void, TransportError>> connect_peer(PeerLink& link, std::string answer);

}  // namespace zelk::transport::webrtc
