// VP9 encoding of 1080p screen content with the host's settings, at 1, 2 and
// 4 encoder threads: per-frame p50 and p95 for four deterministic scenes
// (typing, scrolling, a moving window, a full change every frame), the
// encoder thread's own work around the libvpx call, the time from building
// an encoder to its first frame, and the encode call beside bare libvpx on
// the same frames.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/encoder.hpp"
#include "host/vp9.hpp"
#include "media/i420.hpp"
#include "../support/bare_vp9.hpp"
#include "../support/process_memory.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;
constexpr std::uint32_t kBitrate = 4'000'000;

// A 1080p BGRA screen that a scene changes frame by frame.
class Screen {
 public:
  Screen() : px_(std::size_t{kW} * kH * 4) {}
  std::vector<std::uint8_t>& bytes() { return px_; }

  void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint32_t bgr) {
    for (std::uint32_t y = y0; y < std::min(y0 + h, kH); ++y) {
      std::uint8_t* row = &px_[(std::size_t{y} * kW) * 4];
      for (std::uint32_t x = x0; x < std::min(x0 + w, kW); ++x) {
        row[4 * x] = bgr & 0xFF;
        row[4 * x + 1] = (bgr >> 8) & 0xFF;
        row[4 * x + 2] = (bgr >> 16) & 0xFF;
        row[4 * x + 3] = 255;
      }
    }
  }
  // A line of "text": glyph-sized dark blocks of varying width on white.
  void text_line(std::uint32_t y, std::uint32_t seed, std::uint32_t x0 = 40, std::uint32_t x1 = kW - 40) {
    std::uint32_t s = seed * 2654435761u + 1;
    for (std::uint32_t x = x0; x < x1;) {
      s = s * 1664525 + 1013904223;
      const std::uint32_t glyph = 4 + (s >> 28);
      if ((s >> 20) % 7 != 0) fill(x, y + (s >> 24) % 3, glyph - 1, 11 - (s >> 24) % 3, 0x202020);
      x += glyph + 1;
    }
  }
  void page(std::uint32_t seed) {
    fill(0, 0, kW, kH, 0xFFFFFF);
    for (std::uint32_t y = 20; y + 14 < kH; y += 18) text_line(y, seed + y);
  }
  void desktop() {
    for (std::uint32_t y = 0; y < kH; ++y)
      for (std::uint32_t x = 0; x < kW; ++x) {
        std::uint8_t* p = &px_[(std::size_t{y} * kW + x) * 4];
        p[0] = static_cast<std::uint8_t>(120 + y * 100 / kH);
        p[1] = static_cast<std::uint8_t>(60 + x * 60 / kW);
        p[2] = 30;
        p[3] = 255;
      }
  }

 private:
  std::vector<std::uint8_t> px_;
};

enum class Scene { Typing, Scrolling, MovingWindow, FullChange };

// Draws frame `n` of the scene over the previous one.
class SceneDriver {
 public:
  explicit SceneDriver(Scene scene) : scene_(scene) {
    switch (scene) {
      case Scene::Typing: screen_.page(1); screen_.fill(0, 500, kW, 400, 0xFFFFFF); break;
      case Scene::Scrolling: screen_.page(2); break;
      case Scene::MovingWindow: screen_.desktop(); break;
      case Scene::FullChange:
        a_.page(3);
        b_.desktop();
        for (std::uint32_t y = 100; y < 1000; y += 18) b_.text_line(y, y, 300, 1600);
        break;
    }
  }

  const std::vector<std::uint8_t>& frame(std::uint64_t n) {
    switch (scene_) {
      case Scene::Typing: {
        // One character a frame, line after line.
        const std::uint32_t per_line = 230;
        const std::uint32_t col = n % per_line;
        const std::uint32_t line = (n / per_line) % 20;
        const std::uint32_t x = 40 + col * 8;
        const std::uint32_t y = 500 + line * 18;
        if (col == 0) screen_.fill(0, y, kW, 18, 0xFFFFFF);
        screen_.fill(x, y + (n % 3), 6, 11, 0x202020);
        break;
      }
      case Scene::Scrolling: {
        // Three pixel rows a frame, a new text line coming in at the bottom.
        auto& px = screen_.bytes();
        const std::size_t row = std::size_t{kW} * 4;
        std::memmove(px.data(), px.data() + 3 * row, (kH - 3) * row);
        screen_.fill(0, kH - 3, kW, 3, 0xFFFFFF);
        if (n % 6 == 0) screen_.text_line(kH - 16, static_cast<std::uint32_t>(n));
        break;
      }
      case Scene::MovingWindow: {
        // A 800x500 window with text moving 8 pixels right and 4 down.
        const std::uint32_t x = static_cast<std::uint32_t>((n * 8) % (kW - 800));
        const std::uint32_t y = static_cast<std::uint32_t>((n * 4) % (kH - 500));
        screen_.desktop();
        screen_.fill(x, y, 800, 30, 0x804020);
        screen_.fill(x, y + 30, 800, 470, 0xF0F0F0);
        for (std::uint32_t l = 0; l < 25; ++l) screen_.text_line(y + 40 + l * 18, l, x + 10, x + 790);
        break;
      }
      case Scene::FullChange:
        return (n % 2 == 0 ? a_ : b_).bytes();
    }
    return screen_.bytes();
  }

 private:
  Scene scene_;
  Screen screen_, a_, b_;
};

void BM_Vp9Encode1080p(benchmark::State& state, Scene scene) {
  const auto threads = static_cast<unsigned>(state.range(0));
  auto encoder = zelk::host::Vp9Encoder::create(kW, kH, kBitrate, threads);
  if (!encoder) {
    state.SkipWithError(encoder.error().text().c_str());
    return;
  }
  SceneDriver driver(scene);
  // The scene's first picture as the key frame, outside the figures.
  (void)encoder->encode(driver.frame(0), kW, kH, 0, true);
  std::vector<double> ms;
  std::uint64_t n = 1;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto& picture = driver.frame(n);
    const auto start = Clock::now();
    auto out = encoder->encode(picture, kW, kH, n * 16'667, false);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(took);
    ms.push_back(took * 1000);
    if (out && *out) bytes += (*out)->data.size();
    ++n;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["kB_per_frame"] = static_cast<double>(bytes) / 1000 / static_cast<double>(ms.size());
}
#define ZELK_SCENE(name, scene)                                                                         \
  BENCHMARK_CAPTURE(BM_Vp9Encode1080p, name, scene)->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->MinTime(3) \
      ->Unit(benchmark::kMillisecond)
ZELK_SCENE(typing, Scene::Typing);
ZELK_SCENE(scrolling, Scene::Scrolling);
ZELK_SCENE(moving_window, Scene::MovingWindow);
ZELK_SCENE(full_change, Scene::FullChange);

// The host's per-frame encode call (colour conversion included) against bare
// libvpx with the same settings on the same scene frames, frame by frame and
// in turns (which goes first alternates, so that neither always finds the
// picture in the cache). The bare path is fed planes made by the host's own
// converter, timed apart (`convert_ms`): `ratio` is the encode call over
// libvpx alone, `overhead` the call over libvpx plus the conversion. Every
// frame's compressed bytes must be the same on both paths (`equal_bytes`).
void BM_Vp9EncodeCallOverLibvpx1080p(benchmark::State& state, Scene scene) {
  const auto threads = static_cast<unsigned>(state.range(0));
  auto encoder = zelk::host::Vp9Encoder::create(kW, kH, kBitrate, threads);
  if (!encoder) {
    state.SkipWithError(encoder.error().text().c_str());
    return;
  }
  zelk::bench::BareVp9 bare(kW, kH, kBitrate, threads);
  if (!bare.ok()) {
    state.SkipWithError("bare libvpx encoder could not be opened");
    return;
  }
  std::vector<std::uint8_t> y(std::size_t{kW} * kH), u(std::size_t{kW / 2} * (kH / 2)), v(u.size());
  const zelk::media::I420Planes planes{y, u, v};
  SceneDriver driver(scene);

  double product_s = 0, libvpx_s = 0, convert_s = 0;
  std::size_t bytes = 0;
  std::uint64_t n = 0;
  auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  // One frame through both paths; false (and the benchmark skipped) when
  // either fails or their bytes differ.
  auto both = [&](bool timed) {
    const auto& picture = driver.frame(n);
    const bool key = n == 0;
    const std::uint64_t stamp = n * 16'667;
    std::optional<std::vector<std::uint8_t>> ours, theirs;
    auto run_ours = [&] {
      const auto start = Clock::now();
      auto out = encoder->encode(picture, kW, kH, stamp, key);
      if (timed) product_s += seconds_since(start);
      if (out) ours = *out ? std::move((*out)->data) : std::vector<std::uint8_t>{};
    };
    auto run_bare = [&] {
      auto start = Clock::now();
      (void)zelk::media::bgra_to_i420(picture, kW, kH, planes);
      if (timed) convert_s += seconds_since(start);
      start = Clock::now();
      theirs = bare.encode(planes, static_cast<std::int64_t>(stamp), key);
      if (timed) libvpx_s += seconds_since(start);
    };
    if (n % 2 == 0) {
      run_ours();
      run_bare();
    } else {
      run_bare();
      run_ours();
    }
    if (!ours || !theirs || *ours != *theirs) {
      const std::string what = "frame " + std::to_string(n) +
                               (!ours     ? ": the encode call failed"
                                : !theirs ? ": bare libvpx failed"
                                          : ": the encode call's bytes differ from bare libvpx's");
      state.SkipWithError(what.c_str());
      state.counters["equal_bytes"] = 0;
      return false;
    }
    bytes += ours->size();
    ++n;
    return true;
  };
  // The key frame, compared but outside the figures.
  if (!both(false)) return;
  bytes = 0;
  for (auto _ : state) {
    const double before = product_s;
    if (!both(true)) return;
    state.SetIterationTime(product_s - before);
  }
  const double frames = static_cast<double>(n - 1);
  state.counters["product_ms"] = product_s * 1000 / frames;
  state.counters["libvpx_ms"] = libvpx_s * 1000 / frames;
  state.counters["convert_ms"] = convert_s * 1000 / frames;
  state.counters["ratio"] = product_s / libvpx_s;
  state.counters["overhead"] = product_s / (libvpx_s + convert_s);
  state.counters["equal_bytes"] = 1;
  state.counters["kB_per_frame"] = static_cast<double>(bytes) / 1000 / frames;
}
#define ZELK_OVERHEAD(name, scene)                                                     \
  BENCHMARK_CAPTURE(BM_Vp9EncodeCallOverLibvpx1080p, name, scene)->Arg(1)->Arg(2)->Arg(4) \
      ->UseManualTime()->Iterations(120)->Unit(benchmark::kMillisecond)
ZELK_OVERHEAD(typing, Scene::Typing);
ZELK_OVERHEAD(scrolling, Scene::Scrolling);
ZELK_OVERHEAD(moving_window, Scene::MovingWindow);
ZELK_OVERHEAD(full_change, Scene::FullChange);

// Building an encoder for 1080p, then its first (key) frame.
void BM_Vp9FirstFrame1080p(benchmark::State& state) {
  SceneDriver driver(Scene::Typing);
  const auto& picture = driver.frame(0);
  std::vector<double> build_ms, first_ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto encoder = zelk::host::Vp9Encoder::create(kW, kH, kBitrate, 4);
    const auto built = Clock::now();
    auto out = encoder->encode(picture, kW, kH, 0, true);
    const auto done = Clock::now();
    benchmark::DoNotOptimize(out);
    build_ms.push_back(std::chrono::duration<double, std::milli>(built - start).count());
    first_ms.push_back(std::chrono::duration<double, std::milli>(done - built).count());
  }
  std::sort(build_ms.begin(), build_ms.end());
  std::sort(first_ms.begin(), first_ms.end());
  state.counters["build_p50_ms"] = build_ms[build_ms.size() / 2];
  state.counters["first_frame_p50_ms"] = first_ms[first_ms.size() / 2];
}
BENCHMARK(BM_Vp9FirstFrame1080p)->Unit(benchmark::kMillisecond)->MinTime(2);

// The encoder thread's own work on a 1080p frame, everything but the libvpx
// call: the slot hand-over, pacing, the colour conversion, the copy of a
// typical compressed frame, and publishing it to a viewer.
void BM_EncoderThreadOwnWork1080p(benchmark::State& state) {
  SceneDriver driver(Scene::Typing);
  const auto& picture = driver.frame(0);
  auto pool = zelk::media::FramePool::create();
  zelk::media::FrameSlot slot;
  auto [frames, viewer] = zelk::runtime::broadcast<zelk::media::SharedEncodedFrame>(2);
  zelk::host::Pacing pacing;
  std::vector<std::uint8_t> y(std::size_t{kW} * kH), u(std::size_t{kW / 2} * (kH / 2)), v(u.size());
  const std::vector<std::uint8_t> packet(12'000, 0x5A);
  std::vector<double> ms;
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    zelk::media::PixelBuffer buffer = pool->take(picture.size());
    std::memcpy(buffer.data(), picture.data(), picture.size());
    zelk::media::FrameTrace trace;
    trace.marks[0] = n * 16'667;
    slot.put(zelk::media::CapturedFrame(trace, std::move(buffer), pool, kW, kH));
    state.ResumeTiming();

    const auto start = Clock::now();
    auto frame = slot.try_take();
    benchmark::DoNotOptimize(pacing.admit(*frame->trace.marks[0], 60));
    (void)zelk::media::bgra_to_i420(frame->pixels(), kW, kH, {y, u, v});
    auto trace_out = frame->trace;
    frame.reset();
    frames.send(std::make_shared<const zelk::media::EncodedFrame>(
        zelk::media::EncodedFrame{trace_out, std::vector<std::uint8_t>(packet), kW, kH, false}));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    benchmark::DoNotOptimize(viewer.try_take());
    ++n;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}
BENCHMARK(BM_EncoderThreadOwnWork1080p)->Unit(benchmark::kMicrosecond);

// What one monitor's 1080p encoder holds once it runs (60 frames of typing at
// the product's thread count), split into libvpx's own allocation and ours
// (the I420 planes the frames are converted into). The rest of the monitor's
// pipeline is ours and sized by the stages in flight: the frame being
// captured, the one in the slot, the one being encoded, each a BGRA picture
// (`frame_mib`).
void BM_Vp9EncoderMemory1080p(benchmark::State& state) {
  SceneDriver driver(Scene::Typing);
  for (int n = 0; n < 60; ++n) (void)driver.frame(n);  // the scene's own memory before the figure
  double total_mib = 0;
  for (auto _ : state) {
    const long before = zelk::bench::resident_kib();
    auto encoder = zelk::host::Vp9Encoder::create(kW, kH, kBitrate);
    for (int n = 0; n < 60; ++n)
      benchmark::DoNotOptimize(encoder->encode(driver.frame(n), kW, kH, n * 16'667ull, n == 0));
    total_mib = static_cast<double>(zelk::bench::resident_kib() - before) / 1024;
  }
  const double planes_mib = static_cast<double>(std::size_t{kW} * kH * 3 / 2) / (1 << 20);
  state.counters["encoder_mib"] = total_mib;
  state.counters["libvpx_mib"] = total_mib - planes_mib;
  state.counters["our_planes_mib"] = planes_mib;
  state.counters["frame_mib"] = static_cast<double>(std::size_t{kW} * kH * 4) / (1 << 20);
  state.counters["threads"] = zelk::host::Vp9Encoder::thread_count();
}
BENCHMARK(BM_Vp9EncoderMemory1080p)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
