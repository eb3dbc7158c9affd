// BLAKE3 throughput on 1 MiB blocks with each kernel, and one 1 GiB file in
// the page cache hashed here on one thread beside
// `b3sum --no-mmap --num-threads 1` (Debian package b3sum) in the same run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/blake3.hpp"
#include "../support/rounds.hpp"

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

// What `b3sum --no-mmap --num-threads 1` (which reads the file as we do, in
// a process of its own) printed for the file: its digest, or why it gave
// none. Started directly, not through a shell, so that its time is its own.
std::expected<std::string, std::string> b3sum_digest(const std::string& path) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected("no pipe: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string program = "b3sum";
  std::string no_mmap = "--no-mmap";
  std::string threads = "--num-threads";
  std::string one = "1";
  std::string no_names = "--no-names";
  std::string file = path;
  char* argv[] = {program.data(), no_mmap.data(), threads.data(), one.data(), no_names.data(), file.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "b3sum", &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    if (spawned == ENOENT)
      return std::unexpected("b3sum is not installed (scripts/install-deps.sh installs it): no reference, no ratio");
    return std::unexpected("b3sum could not be started: " + std::string(std::strerror(spawned)));
  }
  std::string digest;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    digest.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(std::string("b3sum failed"));
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
  return digest;
}

// One thread hashing the file here against b3sum hashing it, in alternating
// rounds; every round checks that both gave the same digest. Its time is
// ours; `x_b3sum` the ratio to hold at or under 1.
void hash_file_vs_b3sum(benchmark::State& state) {
  const BenchFile& file = bench_file();
  if (file.error()) {
    state.SkipWithError(file.error()->c_str());
    return;
  }
  std::vector<std::uint8_t> block(kBlock);
  const std::string expected = hash_file(file.path(), block);
  if (expected.empty()) {
    state.SkipWithError("the file cannot be read");
    return;
  }
  // b3sum's first run reads the file into the page cache for both.
  const auto reference = b3sum_digest(file.path());
  std::optional<std::string> failure;
  if (!reference) {
    failure = reference.error();
  } else if (*reference != expected) {
    failure = "b3sum gives another digest for the file";
  }
  zelk::bench::Rounds rounds("b3sum");
  const auto ours = [&] {
    return zelk::bench::timed([&] {
      if (hash_file(file.path(), block) == expected) return true;
      failure = "the file cannot be read";
      return false;
    });
  };
  const auto theirs = [&] {
    return zelk::bench::timed([&] {
      auto digest = b3sum_digest(file.path());
      if (digest && *digest == expected) return true;
      failure = digest ? "b3sum gives another digest for the file" : digest.error();
      return false;
    });
  };
  for (auto _ : state) {
    if (failure) {
      // Without its reference the figure is still ours alone.
      const auto took = ours();
      if (!took) return state.SkipWithError(failure->c_str());
      state.SetIterationTime(*took);
      continue;
    }
    if (!rounds.run(ours, theirs)) return state.SkipWithError(failure->c_str());
    state.SetIterationTime(rounds.last());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  std::string label(zelk::blake3::kernel_name(zelk::blake3::active_kernel()));
  if (failure) label += "; " + *failure;
  else rounds.report(state);
  state.SetLabel(label);
}
BENCHMARK(hash_file_vs_b3sum)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);

}  // namespace
