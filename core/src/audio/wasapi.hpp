// The loopback audio thread of a session: what the PC plays, as 48 kHz
// stereo Opus packets of 20 ms, each with the moment its samples were taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/loopback_device.hpp"
#include "audio/opus.hpp"
#include "runtime/channel.hpp"

namespace zelk::audio {

// One Opus packet on its way to the viewer.
struct AudioPacket {
  std::vector<std::uint8_t> data;  // 3 to 1275 bytes
  // Microseconds from the session epoch to the moment the packet's samples
  // were taken for encoding (saturating).
  std::uint64_t stamp = 0;
};

namespace wasapi {

inline constexpr const char* kLogTarget = "zelk_remote_core::audio::wasapi";

// What the session hands the thread. The session keeps the other references
// to the two flags and the receiving side of the channel.
struct LoopbackInputs {
  opus::OpusFrameEncoder encoder;
  std::chrono::steady_clock::time_point epoch;
  std::shared_ptr<const std::atomic<bool>> audio_enabled;  // while clear, sound is discarded
  std::shared_ptr<const std::atomic<bool>> stop;
  runtime::Sender<AudioPacket> packets;
};

// The thread body: records the default playback device until `stop` is set
// or a failure ends it ("audio capture stopped", logged with the error).
// Dropping the channel's sender on return closes it for the streaming loop.
void run_loopback(LoopbackInputs inputs);

// The thread's work without the final log event: records until `stop` is set
// (then stops the device) or a failure, which it returns.
Result<void, AudioError> record_loopback(LoopbackInputs& inputs);

// Appends `frames` frames of device samples as stereo floats: a mono device
// gives both sides its one channel, channels past the second are ignored,
// 16-bit samples are divided by 32768.
void append_stereo(const MixFormat& format, const std::uint8_t* data, std::uint32_t frames, std::vector<float>& out);

}  // namespace wasapi
}  // namespace zelk::audio
