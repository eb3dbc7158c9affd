// Capture costs for one 1080p picture: copying it out of the capture buffer
// into a pooled frame buffer (against a plain memcpy of the same bytes), the
// tile hashes of the screen grabs, and an XShm grab from a private Xvfb.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "../../tests/support/xvfb.hpp"
#include "capture/dirty.hpp"
#include "capture/dxgi.hpp"
#include "capture/x11_linux.hpp"
#include "media/frame.hpp"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::size_t kBytes = std::size_t{kWidth} * kHeight * 4;

std::vector<std::uint8_t> picture() {
  std::vector<std::uint8_t> px(kBytes);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 31 + i / 4096);
  return px;
}

void BM_PlainMemcpy1080p(benchmark::State& state) {
  const auto source = picture();
  std::vector<std::uint8_t> target(kBytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kBytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_PlainMemcpy1080p);

// What the duplication capturer does per picture: a buffer from the pool,
// the rows copied in, the frame dropped again (its buffer back to the pool).
void BM_CopyFrameIntoPool1080p(benchmark::State& state) {
  const auto source = picture();
  auto pool = zelk::media::FramePool::create();
  for (auto _ : state) {
    auto buffer = pool->take(kBytes);
    zelk::capture::dxgi::copy_rows(buffer.data(), source.data(), std::size_t{kWidth} * 4, kWidth, kHeight);
    zelk::media::CapturedFrame frame({}, std::move(buffer), pool, kWidth, kHeight);
    benchmark::DoNotOptimize(frame.pixels().data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_CopyFrameIntoPool1080p);

void BM_TileHash1080p(benchmark::State& state) {
  const auto source = picture();
  std::vector<std::uint64_t> hashes;
  for (auto _ : state) {
    zelk::capture::dirty::hash_tiles(source, kWidth, kHeight, hashes);
    benchmark::DoNotOptimize(hashes.data());
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_TileHash1080p);

void BM_XShmGrab1080p(benchmark::State& state) {
  std::optional<zelk::test::Xvfb> xvfb;
  try {
    xvfb.emplace("1920x1080x24");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  xvfb->make_current();
  auto connection = zelk::capture::x11::Connection::open();
  if (!connection) return state.SkipWithError(connection.error().text().c_str());
  auto grab = zelk::capture::x11::Picture::create(*connection, kWidth, kHeight);
  if (!grab) return state.SkipWithError(grab.error().text().c_str());
  for (auto _ : state) {
    auto done = grab->grab(*connection, 0, 0);
    if (!done) return state.SkipWithError(done.error().text().c_str());
    benchmark::DoNotOptimize(grab->data());
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_XShmGrab1080p)->Unit(benchmark::kMillisecond);

}  // namespace
