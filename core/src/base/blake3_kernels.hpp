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

inline constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// The message word order of each of the seven rounds.
inline constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},  {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},  {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},  {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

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
// Exactly 16 inputs.
void hash16_avx512(const ManyArgs& args, std::uint8_t* out);

}  // namespace zelk::blake3::detail
