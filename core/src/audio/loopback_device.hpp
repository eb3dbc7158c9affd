// The platform side of loopback recording: what the PC plays, read back from
// the default playback device in that device's own mix format. Windows reads
// it through WASAPI loopback, Linux records the default sink's monitor
// source of PulseAudio. Owned by the loopback thread.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/audio_error.hpp"
#include "base/error.hpp"

namespace zelk::audio {

enum class SampleKind : std::uint8_t { Float32, Int16, Other };

struct MixFormat {
  std::uint32_t rate = 0;      // frames per second
  std::uint16_t channels = 0;  // samples per frame, interleaved
  SampleKind kind = SampleKind::Other;
};

// One packet of captured frames, valid until it is released.
struct CapturedPacket {
  const std::uint8_t* data = nullptr;
  std::uint32_t frames = 0;
  bool silent = false;  // the device says it is silence, whatever the bytes hold
};

class LoopbackDevice {
 public:
  virtual ~LoopbackDevice() = default;

  virtual const MixFormat& format() const = 0;
  virtual Result<void, AudioError> start() = 0;
  // Frames in the next packet; 0 when nothing is waiting.
  virtual Result<std::uint32_t, AudioError> next_packet_size() = 0;
  virtual Result<CapturedPacket, AudioError> get_buffer() = 0;
  virtual Result<void, AudioError> release_buffer(std::uint32_t frames) = 0;
  virtual Result<void, AudioError> stop() = 0;
};

// Opens the default playback device for loopback recording in its mix
// format, not yet started. A mix format of another kind opens too: the
// caller refuses it.
Result<std::unique_ptr<LoopbackDevice>, AudioError> open_loopback_device();

}  // namespace zelk::audio
