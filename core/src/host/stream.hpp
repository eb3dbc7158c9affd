// The streaming loop of one viewer: its screens' encoded frames, the pointer
// and the sound onto its peer connection, its RTCP into rate control.
#pragma once

#include <chrono>
#include <cstdint>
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

// The viewer feedback in one compound RTCP packet that screen track `ssrc`
// received, in packet order: key-frame requests for that SSRC, every
// bandwidth estimate, and the loss of the first report block about it.
std::vector<quality::Feedback> feedback_of(std::span<const std::uint8_t> compound, std::uint32_t ssrc);

// The trace message of a frame sent on screen `screen`.
std::string trace_message(std::uint64_t screen, std::uint32_t rtp_timestamp, std::uint32_t target_bps,
                          const media::FrameTrace& trace);

// Feeds one peer connection until the link is lost, the stream's channels
// close, or sending fails. Each run starts every watched screen again at its
// share of the budget with a key frame. `clock` drives the one-second rate
// tick and the age of sound.
boost::asio::awaitable<Result<StreamEnd, StreamError>> stream_to_viewer(
    ViewerStream& viewer, transport::webrtc::PeerLink& link, runtime::Receiver<audio::AudioPacket>& audio,
    runtime::Clock& clock = runtime::default_clock());

}  // namespace zelk::host
