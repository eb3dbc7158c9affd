// Stereo sound at the device's rate to 48 kHz by linear interpolation, one
// buffer after the other as it arrives.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zelk::audio::resample {

// The state carried from one buffer to the next. Owned by the loopback thread.
struct Resampler {
  // Input frames per output frame, 32.32 fixed point.
  std::uint64_t step = 0;
  // Where the next output frame falls, in input frames from the start of the
  // current buffer, 32.32 fixed point.
  std::uint64_t position = 0;
  // The previous buffer's last stereo frame.
  float last[2] = {0, 0};

  explicit Resampler(std::uint32_t device_rate) : step((std::uint64_t{device_rate} << 32) / 48000) {}
};

// Appends to `output` the 48 kHz frames that fall within `input` (whole
// interleaved stereo frames). Each is interpolated between the input frame
// before it and the one at it, so the output trails the input by one input
// frame and stays continuous across buffers.
void resample_to_48k(Resampler& resampler, std::span<const float> input, std::vector<float>& output);

}  // namespace zelk::audio::resample
