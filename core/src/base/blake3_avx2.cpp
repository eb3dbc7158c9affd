// BLAKE3 over eight inputs at once with AVX2; compiled with -mavx2 alone.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "base/blake3_kernels.hpp"

namespace {

using V = __m256i;
// One 32-bit word from each of eight inputs fills a 256-bit vector.
constexpr int kLanes = 8;

inline V add(V a, V b) { return _mm256_add_epi32(a, b); }
inline V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
inline V set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
inline V load_words(const std::uint32_t* w) { return _mm256_loadu_si256(reinterpret_cast<const V*>(w)); }
inline V rot16(V x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14,
                                                9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
// AVX2 has no 32-bit rotate, so this rotates right by 12 as two shifts joined by OR; rot7 uses 7
// and 25.
inline V rot12(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
inline V rot8(V x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14, 13,
                                                8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
inline V rot7(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

// Eight rows of eight words become eight columns.
inline void transpose(V* v) {
  // These unpacks work within each 128-bit half: ab0145 holds a0 b0 a1 b1, then a4 b4 a5 b5.
  const V ab0145 = _mm256_unpacklo_epi32(v[0], v[1]);
  const V ab2367 = _mm256_unpackhi_epi32(v[0], v[1]);
  const V cd0145 = _mm256_unpacklo_epi32(v[2], v[3]);
  const V cd2367 = _mm256_unpackhi_epi32(v[2], v[3]);
  const V ef0145 = _mm256_unpacklo_epi32(v[4], v[5]);
  const V ef2367 = _mm256_unpackhi_epi32(v[4], v[5]);
  const V gh0145 = _mm256_unpacklo_epi32(v[6], v[7]);
  const V gh2367 = _mm256_unpackhi_epi32(v[6], v[7]);
  // abcd04 holds a0 b0 c0 d0, then a4 b4 c4 d4.
  const V abcd04 = _mm256_unpacklo_epi64(ab0145, cd0145);
  const V abcd15 = _mm256_unpackhi_epi64(ab0145, cd0145);
  const V abcd26 = _mm256_unpacklo_epi64(ab2367, cd2367);
  const V abcd37 = _mm256_unpackhi_epi64(ab2367, cd2367);
  const V efgh04 = _mm256_unpacklo_epi64(ef0145, gh0145);
  const V efgh15 = _mm256_unpackhi_epi64(ef0145, gh0145);
  const V efgh26 = _mm256_unpacklo_epi64(ef2367, gh2367);
  const V efgh37 = _mm256_unpackhi_epi64(ef2367, gh2367);
  // Selector 0x20 joins both low halves and 0x31 both high halves, so v[0] becomes a0..h0 and v[4]
  // becomes a4..h4.
  v[0] = _mm256_permute2x128_si256(abcd04, efgh04, 0x20);
  v[1] = _mm256_permute2x128_si256(abcd15, efgh15, 0x20);
  v[2] = _mm256_permute2x128_si256(abcd26, efgh26, 0x20);
  v[3] = _mm256_permute2x128_si256(abcd37, efgh37, 0x20);
  v[4] = _mm256_permute2x128_si256(abcd04, efgh04, 0x31);
  v[5] = _mm256_permute2x128_si256(abcd15, efgh15, 0x31);
  v[6] = _mm256_permute2x128_si256(abcd26, efgh26, 0x31);
  v[7] = _mm256_permute2x128_si256(abcd37, efgh37, 0x31);
}

// Two unaligned 32-byte loads per input cover the 64-byte block; after each transpose m[i] holds
// word i of all eight inputs, the second half giving words 8 to 15.
inline void load_message(const std::uint8_t* const* inputs, std::size_t at, V* m) {
  for (int half = 0; half < 2; ++half) {
    for (int i = 0; i < 8; ++i) {
      m[8 * half + i] = _mm256_loadu_si256(reinterpret_cast<const V*>(inputs[i] + at + 32 * half));
    }
    transpose(m + 8 * half);
  }
}

inline void store_cvs(V* h, std::uint8_t* out) {
  // Turns h[j], word j of every chaining value, into h[i], the eight words of input i, written at
  // out + 32 * i; out takes 256 bytes.
  transpose(h);
  for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<V*>(out + 32 * i), h[i]);
}

#include "base/blake3_lanes.inc"

}  // namespace

namespace zelk::blake3::detail {

void hash8_avx2(const ManyArgs& args, std::uint8_t* out) {
  hash_lanes(args, out);
  // Clears the upper register halves so non-AVX code that runs next avoids the transition penalty.
  _mm256_zeroupper();
}

}  // namespace zelk::blake3::detail
