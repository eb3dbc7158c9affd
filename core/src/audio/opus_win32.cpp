// The Windows build has no Opus yet (libopus is not built for it): no encoder
// can be made, so a session there goes on without sound and says so.
#include <utility>

#include "audio/opus.hpp"

namespace zelk::audio::opus {
namespace {

AudioError unavailable() { return AudioError{OpusFailure{"not available in this Windows build yet"}}; }

}  // namespace

Result<OpusFrameEncoder, AudioError> OpusFrameEncoder::create() { return fail(unavailable()); }

OpusFrameEncoder::~OpusFrameEncoder() = default;
OpusFrameEncoder::OpusFrameEncoder(OpusFrameEncoder&& other) noexcept : output_(std::move(other.output_)) {}
OpusFrameEncoder& OpusFrameEncoder::operator=(OpusFrameEncoder&& other) noexcept {
  output_ = std::move(other.output_);
  return *this;
}

Result<std::optional<std::vector<std::uint8_t>>, AudioError> encode_frame(OpusFrameEncoder&,
                                                                         std::span<const float> samples) {
  if (samples.size() != kFrameSamples) return fail(AudioError{FrameSize{samples.size()}});
  return fail(unavailable());
}

}  // namespace zelk::audio::opus
