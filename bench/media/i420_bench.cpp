// BGRA to I420 at 1080p and 4K: our BT.709 converter on each path beside
// libyuv's ARGBToI420 (BT.601, the same shape of work: one Y per pixel, U and
// V per 2x2 block), in one run.
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../support/rounds.hpp"
#include "media/i420.hpp"

namespace {

using zelk::media::ConvertPath;

// A screen-like picture: smooth gradients with sharp-edged detail.
std::vector<std::uint8_t> picture(int w, int h) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 4);
  std::uint32_t s = 1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* px = &p[(static_cast<std::size_t>(y) * w + x) * 4];
      s = s * 1664525 + 1013904223;
      const bool detail = ((x / 7) + (y / 11)) % 5 == 0;
      px[0] = static_cast<std::uint8_t>(detail ? s >> 24 : x * 255 / w);
      px[1] = static_cast<std::uint8_t>(detail ? s >> 16 : y * 255 / h);
      px[2] = static_cast<std::uint8_t>((x + y) & 0xFF);
      px[3] = 255;
    }
  }
  return p;
}

struct Planes {
  std::vector<std::uint8_t> y, u, v;
  Planes(int w, int h)
      : y(static_cast<std::size_t>(w) * h), u(static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2)), v(u.size()) {}
};

void BM_BgraToI420(benchmark::State& state, ConvertPath path) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  if (static_cast<int>(path) > static_cast<int>(zelk::media::best_convert_path())) {
    state.SkipWithError("this processor lacks the path");
    return;
  }
  const auto bgra = picture(w, h);
  Planes out(w, h);
  Planes reference(w, h);
  (void)zelk::media::bgra_to_i420(bgra, w, h, {reference.y, reference.u, reference.v}, ConvertPath::Scalar);
  for (auto _ : state) {
    auto r = zelk::media::bgra_to_i420(bgra, w, h, {out.y, out.u, out.v}, path);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  if (out.y != reference.y || out.u != reference.u || out.v != reference.v)
    state.SkipWithError("output differs from the scalar reference");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bgra.size()));
}
BENCHMARK_CAPTURE(BM_BgraToI420, scalar, ConvertPath::Scalar)->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BgraToI420, sse2, ConvertPath::Sse2)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BgraToI420, avx2, ConvertPath::Avx2)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BgraToI420, avx512, ConvertPath::Avx512)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);

// libyuv's "ARGB" is our BGRA in memory order.
void BM_LibyuvArgbToI420(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const auto bgra = picture(w, h);
  Planes out(w, h);
  for (auto _ : state) {
    benchmark::DoNotOptimize(libyuv::ARGBToI420(bgra.data(), w * 4, out.y.data(), w, out.u.data(), (w + 1) / 2,
                                                out.v.data(), (w + 1) / 2, w, h));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bgra.size()));
}
BENCHMARK(BM_LibyuvArgbToI420)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);

// Ours (best path) and libyuv's on the same picture in alternating rounds
// (one conversion each a round), so that a loaded machine slows both alike:
// `x_libyuv` is the median of the rounds' ratios, the figure to hold at or
// under 1. Its time is ours.
void BM_BgraToI420VsLibyuv(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const auto bgra = picture(w, h);
  Planes ours(w, h);
  Planes theirs(w, h);
  zelk::bench::Rounds rounds("libyuv", zelk::bench::Rounds::Unit::Microseconds);
  const auto convert_ours = [&] {
    return zelk::bench::timed([&] {
      auto r = zelk::media::bgra_to_i420(bgra, w, h, {ours.y, ours.u, ours.v});
      benchmark::DoNotOptimize(r);
      benchmark::ClobberMemory();
      return true;
    });
  };
  const auto convert_libyuv = [&] {
    return zelk::bench::timed([&] {
      benchmark::DoNotOptimize(libyuv::ARGBToI420(bgra.data(), w * 4, theirs.y.data(), w, theirs.u.data(),
                                                  (w + 1) / 2, theirs.v.data(), (w + 1) / 2, w, h));
      benchmark::ClobberMemory();
      return true;
    });
  };
  for (auto _ : state) {
    rounds.run(convert_ours, convert_libyuv);
    state.SetIterationTime(rounds.last());
  }
  rounds.report(state);
  state.SetLabel(std::string("ours on path ") + std::to_string(static_cast<int>(zelk::media::best_convert_path())));
}
BENCHMARK(BM_BgraToI420VsLibyuv)->Args({1920, 1080})->Args({3840, 2160})->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
