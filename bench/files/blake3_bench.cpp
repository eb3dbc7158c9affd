// BLAKE3 throughput on 1 MiB blocks with each kernel, and the same file in
// the page cache hashed here and by `b3sum --no-mmap --num-threads 1` (which
// reads it as we do) when it is installed (Debian package b3sum).
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/blake3.hpp"

namespace {

using zelk::blake3::Kernel;

constexpr std::size_t kBlock = 1 << 20;
constexpr std::size_t kFileSize = 256u << 20;

void hash_blocks(benchmark::State& state) {
  const auto kernel = static_cast<Kernel>(state.range(0));
  if (zelk::blake3::use_kernel(kernel) != kernel) {
    state.SkipWithError("this processor lacks the kernel");
    return;
  }
  std::vector<std::uint8_t> block(kBlock);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 31);
  for (auto _ : state) {
    zelk::blake3::Hasher h;
    h.update(block);
    benchmark::DoNotOptimize(h.finalize());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
  state.SetLabel(std::string(zelk::blake3::kernel_name(kernel)));
  zelk::blake3::use_kernel(zelk::blake3::best_kernel());
}
BENCHMARK(hash_blocks)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// One file of 256 MiB, written once and then read from the page cache.
const std::filesystem::path& bench_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("zelk-blake3-bench-" + std::to_string(::getpid()));
    std::ofstream out(p, std::ios::binary);
    std::vector<char> block(kBlock);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    for (std::size_t i = 0; i < kFileSize / kBlock; ++i) out.write(block.data(), kBlock);
    std::atexit([] { std::filesystem::remove(bench_file()); });
    return p;
  }();
  return path;
}

void hash_file_here(benchmark::State& state) {
  std::vector<std::uint8_t> block(kBlock);
  for (auto _ : state) {
    FILE* f = std::fopen(bench_file().c_str(), "rb");
    zelk::blake3::Hasher h;
    for (;;) {
      const auto n = std::fread(block.data(), 1, block.size(), f);
      if (n == 0) break;
      h.update(std::span(block).first(n));
    }
    std::fclose(f);
    benchmark::DoNotOptimize(h.finalize());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.SetLabel(std::string(zelk::blake3::kernel_name(zelk::blake3::active_kernel())));
}
BENCHMARK(hash_file_here)->Unit(benchmark::kMillisecond)->UseRealTime();

void hash_file_b3sum(benchmark::State& state) {
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) {
    state.SkipWithError("b3sum is not installed (apt-get install b3sum)");
    return;
  }
  const std::string command = "b3sum --no-mmap --num-threads 1 " + bench_file().string() + " >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("b3sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(hash_file_b3sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
