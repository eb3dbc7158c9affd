// Opus encoding of the session's sound: 48 kHz stereo in 20 ms frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_error.hpp"
#include "base/error.hpp"

struct OpusEncoder;  // libopus's

namespace zelk::audio::opus {

// One 20 ms frame: 960 stereo frames, interleaved.
inline constexpr std::size_t kFrameSamples = 1920;
// The largest Opus packet.
inline constexpr std::size_t kMaxPacket = 1275;

// A libopus encoder for 48 kHz stereo music with in-band FEC and DTX, and its
// output buffer. Created by the session's audio start, then owned by the
// loopback thread. An empty (default or moved-from) one encodes nothing.
class OpusFrameEncoder {
 public:
  // 96 kbit/s VBR at complexity 8, tuned for music, FEC for 5 % loss, DTX.
  static Result<OpusFrameEncoder, AudioError> create();

  OpusFrameEncoder() = default;
  ~OpusFrameEncoder();
  OpusFrameEncoder(OpusFrameEncoder&& other) noexcept;
  OpusFrameEncoder& operator=(OpusFrameEncoder&& other) noexcept;
  OpusFrameEncoder(const OpusFrameEncoder&) = delete;
  OpusFrameEncoder& operator=(const OpusFrameEncoder&) = delete;

 private:
  friend Result<std::optional<std::vector<std::uint8_t>>, AudioError> encode_frame(OpusFrameEncoder&,
                                                                                   std::span<const float>);
  OpusEncoder* encoder_ = nullptr;
  std::vector<std::uint8_t> output_;
};

// Encodes exactly one frame of `kFrameSamples` interleaved stereo floats.
// Nothing comes out for a packet of 2 bytes or fewer (silence under DTX):
// such a packet is not worth sending.
Result<std::optional<std::vector<std::uint8_t>>, AudioError> encode_frame(OpusFrameEncoder& encoder,
                                                                         std::span<const float> samples);

}  // namespace zelk::audio::opus
