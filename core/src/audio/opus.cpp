/*
 * Wraps a libopus encoder fixed at 48 kHz stereo. create makes the encoder, applies a fixed list
 * of settings in order and sizes the output buffer to the largest packet; encode_frame turns one
 * interleaved frame into a packet copied out of that buffer. The encoder handle belongs to
 * OpusFrameEncoder and is destroyed in its destructor, so a create that fails partway frees what
 * it had made. Every library failure becomes an AudioError carrying libopus's own text.
 */
#include "audio/opus.hpp"

#include <utility>

#include <opus/opus.h>

#include "system/utf.hpp"

namespace zelk::audio::opus {
namespace {

AudioError library_error(int code) {
  // The library's texts are ASCII; anything else is replaced, never passed on raw.
  return AudioError{OpusFailure{system::utf::to_utf8(system::utf::to_utf16(opus_strerror(code)))}};
}

}  // namespace

Result<OpusFrameEncoder, AudioError> OpusFrameEncoder::create() {
  int err = OPUS_OK;
  OpusFrameEncoder made;
  // Both the error code and a null handle are checked, since either can signal that creation
  // failed.
  made.encoder_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  if (err != OPUS_OK) return fail(library_error(err));
  if (made.encoder_ == nullptr) return fail(library_error(OPUS_ALLOC_FAIL));
  // The order is the one the settings are applied in; the first refusal ends it.
  const int settings[][2] = {
      {OPUS_SET_BITRATE_REQUEST, 96000},
      {OPUS_SET_VBR_REQUEST, 1},
      {OPUS_SET_COMPLEXITY_REQUEST, 8},
      {OPUS_SET_SIGNAL_REQUEST, OPUS_SIGNAL_MUSIC},
      {OPUS_SET_INBAND_FEC_REQUEST, 1},
      {OPUS_SET_PACKET_LOSS_PERC_REQUEST, 5},
      {OPUS_SET_DTX_REQUEST, 1},
  };
  for (const auto& [request, value] : settings) {
    const int result = opus_encoder_ctl(made.encoder_, request, static_cast<opus_int32>(value));
    // Returning here destroys `made` and with it the encoder already created.
    if (result != OPUS_OK) return fail(library_error(result));
  }
  // Sized once so encode_frame never allocates for the library's output.
  made.output_.assign(kMaxPacket, 0);
  return made;
}

OpusFrameEncoder::~OpusFrameEncoder() {
  if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

OpusFrameEncoder::OpusFrameEncoder(OpusFrameEncoder&& other) noexcept
    : encoder_(std::exchange(other.encoder_, nullptr)), output_(std::move(other.output_)) {}

OpusFrameEncoder& OpusFrameEncoder::operator=(OpusFrameEncoder&& other) noexcept {
  // The current encoder moves into `gone` and is destroyed when `gone` leaves scope, after the new
  // one has been taken.
  OpusFrameEncoder gone(std::move(*this));
  encoder_ = std::exchange(other.encoder_, nullptr);
  output_ = std::move(other.output_);
  return *this;
}

Result<std::optional<std::vector<std::uint8_t>>, AudioError> encode_frame(OpusFrameEncoder& encoder,
                                                                         std::span<const float> samples) {
  if (samples.size() != kFrameSamples) return fail(AudioError{FrameSize{samples.size()}});
  // A default or moved-from encoder lands here instead of reaching the library.
  if (encoder.encoder_ == nullptr) return fail(library_error(OPUS_INVALID_STATE));
  // The frame size passed is per channel: 1920 interleaved samples are 960 stereo frames.
  const opus_int32 n = opus_encode_float(encoder.encoder_, samples.data(), kFrameSamples / 2, encoder.output_.data(),
                                         static_cast<opus_int32>(encoder.output_.size()));
  if (n < 0) return fail(library_error(n));
  // An empty optional is success with nothing to send, unlike the failure above.
  if (n <= 2) return std::optional<std::vector<std::uint8_t>>{};
  // Only the first n bytes of the reused buffer are copied out.
  return std::optional(std::vector<std::uint8_t>(encoder.output_.begin(), encoder.output_.begin() + n));
}

}  // namespace zelk::audio::opus
