// One 20 ms Opus frame of music-like stereo sound with the session's settings.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/opus.hpp"

namespace {

using namespace zelk::audio::opus;

void BM_OpusEncodeFrame(benchmark::State& state) {
  auto encoder = OpusFrameEncoder::create();
  if (!encoder) {
    state.SkipWithError(encoder.error().text().c_str());
    return;
  }
  // Two seconds of chords with a little noise, encoded frame after frame.
  constexpr std::size_t kFrames = 100;
  // Stereo samples are interleaved, left at even indices and right at odd ones, so the loop fills
  // size/2 sample pairs and `t` counts pairs at 48 kHz.
  std::vector<float> sound(kFrames * kFrameSamples);
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < sound.size() / 2; ++i) {
    const double t = static_cast<double>(i) / 48000;
    // A linear congruential step whose overflow wraps modulo 2^32, so the noise repeats from run
    // to run.
    seed = seed * 1664525 + 1013904223;
    // The top 24 bits over 2^24 lie in [0, 1); after subtracting 0.5 and scaling, the noise lies
    // in [-0.01, 0.01).
    const double noise = (static_cast<double>(seed >> 8) / (1 << 24) - 0.5) * 0.02;
    const double chord = 0.2 * std::sin(2 * std::numbers::pi * 220 * t) + 0.15 * std::sin(2 * std::numbers::pi * 277 * t) +
                         0.1 * std::sin(2 * std::numbers::pi * 330 * t + std::sin(t * 3));
    sound[2 * i] = static_cast<float>(chord + noise);
    sound[2 * i + 1] = static_cast<float>(0.8 * chord - noise);
  }
  std::vector<double> times;
  std::size_t frame = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Frames are reused in a cycle, so iteration 103 encodes frame 3; only the encode itself is
    // inside the timed span.
    auto packet = encode_frame(*encoder, std::span(sound).subspan((frame++ % kFrames) * kFrameSamples, kFrameSamples));
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(packet);
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  // Percentiles come from the sorted per-frame times; with 200 iterations, p95 reads times[190].
  state.counters["p50_ms"] = times[times.size() / 2];
  state.counters["p95_ms"] = times[times.size() * 95 / 100];
}
BENCHMARK(BM_OpusEncodeFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
