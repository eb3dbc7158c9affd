// The streaming loop of one viewer: its screens' encoded frames, the pointer
// and the sound onto its peer connection, its RTCP into rate control.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "audio/wasapi.hpp"
#include "base/error.hpp"
#include "host/hub.hpp"
#include "host/quality.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "transport/data_channel.hpp"
#include "transport/peer.hpp"

namespace zelk::host {

// How a run ended well: the link is gone, or the stream's channels closed.
enum class StreamEnd : std::uint8_t { LinkLost, ChannelsClosed };

// Sound older than this when the loop reads it is dropped: a burst of stale
// sound after a long wait is worse than a short gap.
inline constexpr std::chrono::milliseconds kAudioMaxAge{200};

// A watched screen track that carried no video for this long gets a padding
// packet at the next rate tick: a viewer stops reporting (RTCP) a few seconds
// after the last packet it received, and a viewer that reports is one whose
// loss the connection notices within seconds.
inline constexpr std::chrono::seconds kKeepAliveAfter{2};

// Why a run failed: sending on the link failed, or a watched screen's
// pipeline could make no encoder ("encoder unavailable").
class StreamError {
 public:
  struct EncoderUnavailable {
    friend bool operator==(const EncoderUnavailable&, const EncoderUnavailable&) = default;
  };
  using Detail = std::variant<transport::webrtc::TransportError, EncoderUnavailable>;

  StreamError(transport::webrtc::TransportError e) : detail_(std::move(e)) {}  // NOLINT: a variant converts
  StreamError(EncoderUnavailable e) : detail_(e) {}                            // NOLINT

  const Detail& detail() const { return detail_; }
  std::string text() const;
  friend bool operator==(const StreamError&, const StreamError&) = default;

 private:
  Detail detail_;
};

// The viewer feedback in one compound RTCP packet that screen track `index`
// (of the connection's screen tracks, SSRCs `track_ssrcs`) received, in packet
// order: key-frame requests for its SSRC, the bandwidth estimates, and the
// loss of the first report block about it. The packet reaches every screen
// track it names, and an estimate is one figure for the whole connection:
// only the lowest-index track the packet reaches takes its estimates.
std::vector<quality::Feedback> feedback_of(std::span<const std::uint8_t> compound,
                                           std::span<const std::uint32_t> track_ssrcs, std::size_t index);

// The trace message of a frame sent on screen `screen`.
std::string trace_message(std::uint64_t screen, std::uint32_t rtp_timestamp, std::uint32_t target_bps,
                          const media::FrameTrace& trace);

// One run of the streaming loop on one peer connection. It starts every
// watched screen at its share of the budget with a key frame, and turns the
// viewer's feedback and the sound on, at its first `serve`; a later `serve`
// (after the caller's wait cancelled the one before) goes on where that one
// stopped, rates and all. A caller that changes what is streamed (the
// watched screens, the monitors, the connection) makes a new run. `clock`
// drives the one-second rate tick and the age of sound. Neither the run nor
// a `serve` may outlive the stream, the link or the audio receiver.
class StreamRun {
 public:
  StreamRun(ViewerStream& viewer, transport::webrtc::PeerLink& link, runtime::Receiver<audio::AudioPacket>& audio,
            runtime::Clock& clock = runtime::default_clock());
  ~StreamRun();
  StreamRun(const StreamRun&) = delete;
  StreamRun& operator=(const StreamRun&) = delete;

  // Feeds the connection until the link is lost, the stream's channels close,
  // or sending fails.
  boost::asio::awaitable<Result<StreamEnd, StreamError>> serve();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A whole run from its start to its end.
boost::asio::awaitable<Result<StreamEnd, StreamError>> stream_to_viewer(
    ViewerStream& viewer, transport::webrtc::PeerLink& link, runtime::Receiver<audio::AudioPacket>& audio,
    runtime::Clock& clock = runtime::default_clock());

}  // namespace zelk::host
