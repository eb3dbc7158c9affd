// BLAKE3 throughput on 1 MiB blocks with each kernel, and one 1 GiB file in
// the page cache hashed here on one thread and by
// `b3sum --no-mmap --num-threads 1` (which reads it as we do) when it is
// installed (Debian package b3sum).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/blake3.hpp"

namespace {

using zelk::blake3::Kernel;

constexpr std::size_t kBlock = 1 << 20;
constexpr std::size_t kFileSize = std::size_t{1} << 30;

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

// The file the file benchmarks read. Its name is removed as soon as it is
// made, so that no run leaves it behind, not even one that is killed; the
// open descriptor keeps the bytes until the process ends, and b3sum, which
// inherits the descriptor, reaches them through /dev/fd.
class BenchFile {
 public:
  BenchFile() {
    std::string name = (std::filesystem::temp_directory_path() / "zelk-blake3-bench-XXXXXX").string();
    fd_ = ::mkstemp(name.data());  // no close-on-exec: b3sum needs it
    if (fd_ < 0) {
      error_ = "cannot create the file: " + std::string(std::strerror(errno));
      return;
    }
    ::unlink(name.c_str());
    std::vector<char> block(kBlock);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    for (std::size_t i = 0; i < kFileSize / kBlock; ++i) {
      if (::write(fd_, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        error_ = "cannot write the file: " + std::string(std::strerror(errno));
        return;
      }
    }
  }
  ~BenchFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  BenchFile(const BenchFile&) = delete;
  BenchFile& operator=(const BenchFile&) = delete;

  // Why the file cannot be used, if it cannot.
  const std::optional<std::string>& error() const { return error_; }
  std::string path() const { return "/dev/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
  std::optional<std::string> error_;
};

// Made by the first file benchmark before its timing starts, and closed at
// exit, after every benchmark has run.
const BenchFile& bench_file() {
  static const BenchFile file;
  return file;
}

// The digest of the file, read through a fresh open in 1 MiB reads; empty
// when it cannot be read.
std::string hash_file(const std::string& path, std::vector<std::uint8_t>& block) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  zelk::blake3::Hasher h;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    h.update(std::span(block).first(static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return zelk::blake3::to_hex(h.finalize());
}

void hash_file_here(benchmark::State& state) {
  const BenchFile& file = bench_file();
  if (file.error()) {
    state.SkipWithError(file.error()->c_str());
    return;
  }
  std::vector<std::uint8_t> block(kBlock);
  for (auto _ : state) {
    if (hash_file(file.path(), block).empty()) state.SkipWithError("the file cannot be read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.SetLabel(std::string(zelk::blake3::kernel_name(zelk::blake3::active_kernel())));
}
BENCHMARK(hash_file_here)->Unit(benchmark::kMillisecond)->UseRealTime();

// b3sum's digest line for the file, or nothing when it fails.
std::optional<std::string> b3sum_digest(const std::string& path) {
  const std::string command = "b3sum --no-mmap --num-threads 1 --no-names " + path;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return std::nullopt;
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, out) != nullptr;
  if (::pclose(out) != 0 || !got) return std::nullopt;
  std::string digest(line);
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
  return digest;
}

void hash_file_b3sum(benchmark::State& state) {
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) {
    state.SkipWithError("b3sum is not installed (apt-get install b3sum): no comparison");
    return;
  }
  const BenchFile& file = bench_file();
  if (file.error()) {
    state.SkipWithError(file.error()->c_str());
    return;
  }
  // Before timing: b3sum must read the very bytes hashed here.
  std::vector<std::uint8_t> block(kBlock);
  if (b3sum_digest(file.path()) != hash_file(file.path(), block)) {
    state.SkipWithError("b3sum gives another digest for the file");
    return;
  }
  const std::string command = "b3sum --no-mmap --num-threads 1 " + file.path() + " >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("b3sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(hash_file_b3sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
