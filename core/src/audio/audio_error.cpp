/*
 * Turns an AudioError into readable text by visiting its cause with one overload per variant
 * alternative, so each new cause needs a matching overload here or std::visit fails to compile.
 */
#include "audio/audio_error.hpp"

#include <fmt/format.h>

#include "audio/opus.hpp"

namespace zelk::audio {

std::string AudioError::text() const {
  struct Text {
    std::string operator()(const SystemFailure& e) const { return e.message; }
    std::string operator()(const FrameSize& e) const {
      return fmt::format("a frame holds {} samples, not {}", e.samples, opus::kFrameSamples);
    }
    std::string operator()(const OpusFailure& e) const { return fmt::format("opus: {}", e.message); }
    std::string operator()(const UnsupportedMixFormat&) const {
      return "the render mix format is not PCM float or 16-bit";
    }
  };
  return std::visit(Text{}, cause);
}

}  // namespace zelk::audio
