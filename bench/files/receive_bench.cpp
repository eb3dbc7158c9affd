// The receive path without the network: each 16 KiB chunk written to the
// part file and fed to its digest, as the files task's write job does.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "files/messages.hpp"
#include "files/receive.hpp"

namespace {

void write_and_hash_chunks(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / "zelk-receive-bench";
  std::filesystem::create_directories(folder);
  zelk::files::FileRoots roots;
  roots.mounts = {zelk::files::DriveMount{'C', folder}};
  std::vector<std::uint8_t> payload(zelk::files::kChunkPayload);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
  constexpr std::size_t kChunks = 64 * 64;  // 64 MiB per part file
  for (auto _ : state) {
    zelk::files::IncomingSlot slot;
    auto file = zelk::files::xfer::open_part_file(roots, "C:\\bench.bin", 0, true);
    if (!file) {
      state.SkipWithError(file.error().text().c_str());
      return;
    }
    slot.file = std::move(*file);
    for (std::size_t i = 0; i < kChunks; ++i) {
      if (!zelk::files::xfer::write_chunk(payload, slot)) state.SkipWithError("write failed");
    }
    benchmark::DoNotOptimize(zelk::files::blake3_hex(slot.file->hasher));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunks * payload.size()));
  std::filesystem::remove_all(folder);
}
BENCHMARK(write_and_hash_chunks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
