/*
 * Linear interpolation from the device rate to 48 kHz: a 32.32 fixed-point position steps through
 * each buffer and is carried, with the last frame, into the next.
 */
#include "audio/resample.hpp"

namespace zelk::audio::resample {

void resample_to_48k(Resampler& r, std::span<const float> input, std::vector<float>& output) {
  const std::uint64_t frames = input.size() / 2;
  // The buffer's length in input frames, shifted into the same fixed point as position.
  const std::uint64_t end = frames << 32;
  while (r.position < end) {
    const std::uint64_t i = r.position >> 32;
    // The fraction, scaled to 0 up to just under 1.
    const float t = static_cast<float>(r.position & 0xFFFFFFFFu) * 0x1p-32f;
    const float* previous = i == 0 ? r.last : &input[2 * (i - 1)];
    const float* current = &input[2 * i];
    output.push_back(previous[0] + (current[0] - previous[0]) * t);
    output.push_back(previous[1] + (current[1] - previous[1]) * t);
    r.position += r.step;
  }
  // Rebases the overshoot so the next buffer starts from it.
  r.position -= end;
  if (frames >= 1) {
    r.last[0] = input[2 * (frames - 1)];
    r.last[1] = input[2 * (frames - 1) + 1];
  }
}

}  // namespace zelk::audio::resample
