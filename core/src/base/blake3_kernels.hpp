// The kernels behind base/blake3: each hashes `count` inputs of `blocks`
// 64-byte blocks side by side, writing one 32-byte chaining value per input.
// The SIMD ones live in files of their own, compiled for their instruction
// set alone, and are only called after the processor check.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelk::blake3::detail {

inline constexpr std::uint8_t kChunkStart = 1 << 0;
inline constexpr std::uint8_t kChunkEnd = 1 << 1;
inline constexpr std::uint8_t kParent = 1 << 2;
inline constexpr std::uint8_t kRoot = 1 << 3;

struct ManyArgs {
  const std::uint8_t* const* inputs;
  std::size_t blocks;
  const std::uint32_t* key;  // 8 words
  std::uint64_t counter;
  bool increment_counter;  // lane i uses counter + i
  std::uint8_t flags;
  std::uint8_t flags_start;  // added on the first block
  std::uint8_t flags_end;    // added on the last block
};

// Exactly 4 inputs.
void hash4_sse41(const ManyArgs& args, std::uint8_t* out);
// Exactly 8 inputs.
void hash8_avx2(const ManyArgs& args, std::uint8_t* out);

}  // namespace zelk::blake3::detail
