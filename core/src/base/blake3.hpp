// BLAKE3 (unkeyed hash mode) for the file digests, written here since the
// platform packages offer no library for it. Wide inputs go through SSE4.1,
// AVX2 or AVX-512 kernels when the processor has them, chosen once at run time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelk::blake3 {

using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;

// Which kernel hashes several chunks at once.
enum class Kernel : std::uint8_t { Portable, Sse41, Avx2, Avx512 };

std::string_view kernel_name(Kernel kernel);
// The best kernel this processor runs.
Kernel best_kernel();
// The kernel in use: the best one unless `use_kernel` picked another.
Kernel active_kernel();
// For tests and benchmarks: use `kernel` (at most the best one) from now on,
// process-wide. Returns the kernel actually in use.
Kernel use_kernel(Kernel kernel);

// A hash of bytes that arrive in pieces; any split gives the same digest.
// Owned by one thread at a time; copyable, so a digest can be taken midway.
class Hasher {
 public:
  Hasher();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);

  // The digest of everything fed so far; the hasher stays usable.
  Digest finalize() const;
  // The first `out.size()` bytes of the extendable output.
  void finalize_xof(std::span<std::uint8_t> out) const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, kBlockLen> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::size_t len() const { return kBlockLen * blocks_compressed + block_len; }
  };

  void chunk_update(ChunkState& chunk, const std::uint8_t* bytes, std::size_t len) const;
  void push_cv(const std::uint8_t cv[32], std::uint64_t counter);
  void merge_cv_stack(std::uint64_t total_chunks);

  std::array<std::uint32_t, 8> key_;
  ChunkState chunk_;
  // Chaining values of finished subtrees: at most one per level of a tree of
  // 2^54 chunks.
  std::array<std::uint8_t, 54 * 32> cv_stack_{};
  std::uint8_t cv_stack_len_ = 0;
};

Digest hash(std::span<const std::uint8_t> bytes);
Digest hash(std::string_view bytes);

// 64 lowercase hexadecimal digits, high nibble first.
std::string to_hex(const Digest& digest);

}  // namespace zelk::blake3
